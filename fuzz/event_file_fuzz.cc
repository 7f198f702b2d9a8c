// Arbitrary bytes as a dropped event file: decoding fails with an error, or
// gives an event that survives what the agent does with it: stored
// properties read back the same, the report body is JSON, and the event
// written as an event file decodes to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "cloud/agent_log.h"
#include "reporting/event_db.h"
#include "reporting/event_file.h"
#include "reporting/report.h"

using namespace orvane;
using namespace orvane::reporting;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    agent::set_sink([](agent::Level, const std::string&) {}, agent::Level::trace);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto event = decode_event(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!event)
        return 0;
    auto properties = parse_properties(properties_json(event->properties));
    if (!properties || properties.value() != event->properties)
        std::abort();
    if (!nlohmann::json::accept(report_body({event.value()})))
        std::abort();
    nlohmann::json file{{"module", event->module},
                        {"event", event->name},
                        {"event_datetime", event->timestamp},
                        {"properties", event->properties}};
    auto again = decode_event(file.dump());
    if (!again || !(again.value() == event.value()))
        std::abort();
    return 0;
}
