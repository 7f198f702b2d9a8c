// One decoded audit event, as the forwarder keeps it: the fields of the
// DecodedEvent message that leave the appliance.
#pragma once

#include <cstdint>
#include <string>

namespace orvane::auditfwd {

struct DecodedEvent {
    std::string path;
    uint32_t uid = 0;
    int32_t time_sec = 0;
    std::string ip_address;  // empty when the message has none
    uint64_t size = 0;       // of the accessed file
};

}  // namespace orvane::auditfwd
