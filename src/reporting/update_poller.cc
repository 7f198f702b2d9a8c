// The update poller: the update component writes its state to a small JSON
// file; a "timestamp" later than the last one seen (at first, the start of
// the agent) is an event named by its "status", from its "component".
#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "cloud/agent_log.h"
#include "common/fixed_paths.h"
#include "reporting/file_text.h"
#include "reporting/json_fields.h"
#include "reporting/pollers.h"

namespace orvane::reporting {

using json_fields::Json;

// Starts from a default UpdateStatus and fills in the fields that the text names. The first field
// that cannot be read ends the parse, and what was read before it is dropped.
cloud::Result<UpdateStatus> parse_update_status(const std::string& text)
{
    Json json;
    try {
        json = Json::parse(text);
    } catch (const Json::exception& e) {
        return cloud::Error{e.what()};
    }
    UpdateStatus status;
    // A bare null leaves the fields at their defaults, while an array, a number or a string is an
    // error.
    if (json.is_null())
        return status;
    if (!json.is_object())
        return cloud::Error{std::string("the update status is a JSON ") + json.type_name() + ", not an object"};
    for (const auto& [key, value] : json.items()) {
        // Starts as a success, so that a key with another name passes the check below and is
        // ignored.
        cloud::Status read = cloud::done();
        if (json_fields::same_name(key, "status"))
            read = json_fields::read_text(value, "status", status.status);
        else if (json_fields::same_name(key, "version"))
            read = json_fields::read_text(value, "version", status.version);
        else if (json_fields::same_name(key, "component"))
            read = json_fields::read_text(value, "component", status.component);
        else if (json_fields::same_name(key, "timestamp"))
            read = json_fields::read_seconds(value, "timestamp", status.timestamp);
        if (!read)
            return read.error();
    }
    return status;
}

cloud::Result<std::optional<UpdateStatus>> read_update_status(const std::string& path)
{
    struct stat st{};
    // Only a missing file means that there is no status yet. Other stat failures are left for
    // read_file to report.
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT)
        return std::optional<UpdateStatus>();
    auto text = read_file(path);
    if (!text)
        return text.error();
    auto status = parse_update_status(text.value());
    if (!status)
        return status.error();
    return std::optional<UpdateStatus>(status.value());
}

void poll_updates(EventQueue& queue, uint64_t interval, const cloud::StopSignal& stop)
{
    const std::string path = paths::fixed(paths::Fixed::update_status);
    agent::info("Start polling package updates with interval " + std::to_string(interval) + " seconds");
    // With a start at 1000, a status stamped 1000 is not sent; one stamped 1001 is sent and
    // becomes the new mark.
    uint64_t last = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
    // Reads the file once before the first wait, so even a stop raised earlier takes effect only
    // after that read.
    do {
        auto status = read_update_status(path);
        // Three outcomes: an error is logged, a missing file passes silently, and a status is
        // weighed by its time stamp.
        if (!status) {
            agent::error("Error during update status polling: " + status.error().text);
        } else if (status.value() && status.value()->timestamp > last) {
            const UpdateStatus& s = *status.value();
            Properties properties;
            // Without a version the event carries no such property, rather than an empty one.
            if (!s.version.empty())
                properties["version"] = s.version;
            // A refused send ends the poller; the mark moves only after a send that succeeded.
            if (!queue.send({s.component, s.status, s.timestamp, std::move(properties)}))
                return;
            last = s.timestamp;
        }
    } while (!stop.wait_for(std::chrono::seconds(interval)));
}

}  // namespace orvane::reporting
