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
    // The file the event was dropped in, deleted once the event is stored
    // (a file deleted before would lose its event to a crash in between);
    // empty for the events of the other pollers. Not part of the event.
    std::string dropped_file{};

    bool operator==(const Event& o) const
    {
        return module == o.module && name == o.name && timestamp == o.timestamp && properties == o.properties;
    }
};

// The event as the main loop's log line prints it:
// {Module:system Name:system_boot Timestamp:1614834367 Properties:map[a:b c:d]}
std::string describe(const Event& event);

}  // namespace orvane::reporting
