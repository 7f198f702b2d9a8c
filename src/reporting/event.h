// The unit of everything the reporting agent records: a system event, as
// pollers detect it, the database stores it and the report sends it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace orvane::reporting {

using Properties = std::map<std::string, std::string>;  // kept in key order

struct Event {
    std::string module;
    std::string name;
    uint64_t timestamp = 0;  // seconds since the Unix epoch
    Properties properties;

    bool operator==(const Event&) const = default;
};

// The event as the main loop's log line prints it:
// {Module:system Name:system_boot Timestamp:1614834367 Properties:map[a:b c:d]}
std::string describe(const Event& event);

}  // namespace orvane::reporting
