/*
 * Turns one dropped JSON file into an Event. read_event_file loads the whole text and passes it to
 * decode_event, which matches the object's keys to the event's fields and stops at the first key
 * or value it cannot take.
 */
#include "reporting/event_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <sstream>

#include "cloud/agent_log.h"
#include "reporting/file_text.h"
#include "reporting/json_fields.h"
#include "reporting/system_error.h"

namespace orvane::reporting {

using json_fields::Json;

// A key the object lacks is no error: {"module":"a"} decodes to an event with an empty name and
// timestamp 0. Empty text does fail, as the parser throws at the end of the input.
cloud::Result<Event> decode_event(std::string_view text)
{
    Json json;
    try {
        // Parses the first value and leaves whatever follows it unread.
        std::istringstream in{std::string(text)};
        in >> json;
    } catch (const Json::exception& e) {
        return cloud::Error{e.what()};
    }
    if (!json.is_object())
        return cloud::Error{std::string("an event file holds a JSON ") + json.type_name() + ", not an object"};
    Event event;
    for (const auto& [key, value] : json.items()) {
        cloud::Status read = cloud::done();
        if (json_fields::same_name(key, "module"))
            read = json_fields::read_text(value, "module", event.module);
        else if (json_fields::same_name(key, "event"))
            read = json_fields::read_text(value, "event", event.name);
        else if (json_fields::same_name(key, "event_datetime"))
            read = json_fields::read_seconds(value, "event_datetime", event.timestamp);
        else if (json_fields::same_name(key, "properties"))
            read = json_fields::read_texts(value, "properties", event.properties);
        else
            read = cloud::Error{"json: unknown field \"" + key + "\""};
        if (!read)
            return read.error();
    }
    return event;
}

// A missing file is reported as a stat error, before read_file could word it as an open error.
cloud::Result<Event> read_event_file(const std::string& path)
{
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0)
        return cloud::Error{"stat " + path + ": " + errno_text(errno)};
    auto text = read_file(path);
    if (!text)
        return text.error();
    auto event = decode_event(text.value());
    if (!event)
        agent::error("Failed to unmarshal json data: " + event.error().text);
    return event;
}

}  // namespace orvane::reporting
