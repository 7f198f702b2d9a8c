/*
 * Builds the one-line text of an event; properties follow the map's key order, parted by single
 * blanks, and an empty map gives "map[]".
 */
#include "reporting/event.h"

namespace orvane::reporting {

std::string describe(const Event& event)
{
    std::string out = "{Module:" + event.module + " Name:" + event.name +
                      " Timestamp:" + std::to_string(event.timestamp) + " Properties:map[";
    bool first = true;
    for (const auto& [key, value] : event.properties) {
        out += (first ? "" : " ") + key + ":" + value;
        first = false;
    }
    return out + "]}";
}

}  // namespace orvane::reporting
