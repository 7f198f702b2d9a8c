/*
 * Reports stored events to the cloud in batches and remembers how far it got. The position is a
 * mark, the number of events already sent: report_events gets it from initial_mark, reads the
 * events after it and passes them to send_events. That function gathers token, client ID and
 * address, builds the JSON body and posts it. Only an accepted batch moves the mark, in memory and
 * then in the database, so after a failure the same events are read again. An event may thus be
 * sent more than once, when the cloud took it but the answer was lost.
 */
#include "reporting/report.h"

#include <charconv>
#include <ctime>
#include <nlohmann/json.hpp>

#include "cloud/agent_log.h"
#include "cloud/agent_status.h"
#include "cloud/appliance_db.h"
#include "cloud/http.h"
#include "cloud/request.h"
#include "cloud/token.h"
#include "common/fixed_paths.h"
#include "reporting/json_text.h"
#include "reporting/ticker.h"

namespace orvane::reporting {
namespace {

using cloud::Error;
using cloud::wrap;

std::string config_db() { return cloud::config_db_path(paths::fixed(paths::Fixed::conf_dir)); }

// No copy of the token is kept between batches: the configuration is read and the token deciphered
// for each send.
cloud::Result<std::string> access_token()
{
    auto config = cloud::read_reporting_config(config_db());
    if (!config)
        return wrap("Failed to get access token", config.error());
    auto settings = cloud::load_token_settings();
    if (!settings)
        return settings.error();
    return cloud::decipher_token(config->access_token, settings.value());
}

// An empty ID is an error because it goes into both the request path and a header. The inner
// function names the cause, and the outer wrap puts the same prefix before each of them.
cloud::Result<std::string> client_id()
{
    auto id = [&]() -> cloud::Result<std::string> {
        auto config = cloud::read_reporting_config(config_db());
        if (!config)
            return wrap("Failed to get client ID", config.error());
        if (config->client_id.empty())
            return Error{"Client ID is not available"};
        return config->client_id;
    }();
    if (!id)
        return wrap("Client ID unknown", id.error());
    return id;
}

// Other statuses, 201 and redirects included, count as a failure, and the batch is sent again.
bool delivered(long status) { return status == 200 || status == 202 || status == 204; }

// The mark as stored, as a number; a text that is not one is an error in
// the words of the parser the mark format comes from.
cloud::Result<uint64_t> parse_mark(const std::string& text)
{
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range)
        return Error{"strconv.ParseUint: parsing \"" + text + "\": value out of range"};
    // from_chars takes no sign and no leading space for an unsigned number and stops at the first
    // other character, so "", "+5" and "12x" all end here.
    if (ec != std::errc() || end != text.data() + text.size())
        return Error{"strconv.ParseUint: parsing \"" + text + "\": invalid syntax"};
    return value;
}

// A readable stored mark is used as it is. One that is not a number gives 0, so reporting starts
// again from the first stored event. With no mark yet, the current count is taken: if 40 events
// are stored, the 41st is the first to be reported.
uint64_t initial_mark(EventDB& db)
{
    auto stored = db.read_device_info(kSentMarkKey);
    if (stored && !stored.value().empty()) {
        auto mark = parse_mark(stored.value());
        if (mark)
            return mark.value();
        agent::warning("Failed to determine the number of already sent events: " + mark.error().text);
        return 0;
    }
    agent::debug("Unknown number of already sent events. Start reporting of the new events");
    auto count = db.events_count();
    if (!count) {
        agent::warning("Failed to get the total number of events in the database: " + count.error().text);
        return 0;
    }
    // Stored now: a restart before the first delivery must not skip the
    // events stored in between by counting again.
    (void)db.store_device_info(kSentMarkKey, std::to_string(count.value()));
    return count.value();
}

// The stored events after the mark: those not yet reported.
size_t unsent(EventDB& db, uint64_t mark)
{
    // The comparison keeps the unsigned subtraction from wrapping when the count is below the
    // mark. 120 stored events and a mark of 100 give 20; a failed count gives 0.
    auto count = db.events_count();
    return count && count.value() > mark ? static_cast<size_t>(count.value() - mark) : 0;
}

}  // namespace

// The literal Z is right only because gmtime_r breaks the time down in UTC: 1614834367 becomes
// 2021-03-04T05:06:07Z.
std::string rfc3339_utc(uint64_t seconds)
{
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// ordered_json writes keys in the order they are assigned, so the order of the assignments is the
// order in the body.
std::string report_body(const std::vector<Event>& events)
{
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const Event& e : events) {
        // Made an object explicitly so that an event without properties is written with {} and not
        // null.
        nlohmann::ordered_json properties = nlohmann::ordered_json::object();
        for (const auto& [key, value] : e.properties)  // in key order
            properties[key] = value;
        nlohmann::ordered_json event;
        event["module"] = e.module;
        event["event"] = e.name;
        event["properties"] = std::move(properties);
        event["event_datetime"] = rfc3339_utc(e.timestamp);
        list.push_back(std::move(event));
    }
    nlohmann::ordered_json body;
    body["product"] = "HVX";
    body["events"] = std::move(list);
    return json_text(body);
}

// Replaces everything up to the first dot of the url, scheme included, by https and the tenant,
// which is the part of the user after its first at sign. User "a@t1" and url "x.y.z" give the host
// "t1.y.z".
cloud::Result<std::string> base_url_of(const std::string& user, const std::string& url)
{
    const size_t at = user.find('@');
    if (at == std::string::npos)
        return Error{"the appliance user \"" + user + "\" has no at sign"};
    const size_t dot = url.find('.');
    if (dot == std::string::npos)
        return Error{"the cloud url \"" + url + "\" has no dot"};
    // A second at sign ends the tenant: in "a@t1@b" the signs are at 1 and 4, so the length is 4 -
    // 1 - 1 = 2, which gives "t1".
    const size_t tenant_end = user.find('@', at + 1);
    const std::string tenant = user.substr(at + 1, tenant_end == std::string::npos ? std::string::npos
                                                                                   : tenant_end - at - 1);
    return "https://" + tenant + "." + url.substr(dot + 1);
}

cloud::Result<std::string> GetBaseUrl()
{
    auto config = cloud::read_reporting_config(config_db());
    if (!config)
        return wrap("Failed to get base ULR", config.error());
    return base_url_of(config->user, config->base_url);
}

// The client ID is put into the path unchecked; send_events calls client_id first, which refuses
// an empty one.
cloud::Result<std::string> events_url()
{
    auto url = [&]() -> cloud::Result<std::string> {
        auto config = cloud::read_reporting_config(config_db());
        if (!config)
            return Error{"Failed to get events URL, " + config.error().text};
        auto base = GetBaseUrl();
        if (!base)
            return wrap("Failed to get events URL", base.error());
        return base.value() + "/rest/public/1.0/device/" + config->client_id + "/events";
    }();
    if (!url)
        return wrap("Failed to get events endpoint", url.error());
    return url;
}

// The token, the ID and the address are all obtained before the body is built, so a missing
// setting ends the attempt without any network traffic.
cloud::Status send_events(const std::vector<Event>& events)
{
    auto token = access_token();
    if (!token)
        return Error{"Access token is not available"};
    auto id = client_id();
    if (!id)
        return id.error();
    auto url = events_url();
    if (!url)
        return url.error();
    const std::string body = report_body(events);

    agent::info("Sending data to " + url.value());
    // The test avoids building a second copy of a possibly large body when debug lines are off.
    if (agent::enabled(agent::Level::debug))
        agent::debug("Data to send: " + body);
    cloud::HttpRequest request;
    request.method = "POST";
    request.url = url.value();
    request.body = body;
    request.headers = {
        {"Content-Type", "application/json"},
        {"Orvane-Client-Id", id.value()},
        {"X-Orvane-Request-Id", cloud::new_request_id()},
        {"Orvane-Client-Revision", cloud::kClientRevision},
        {"Orvane-Action-Source", cloud::kActionSource},
        {"Authorization", cloud::authorization(token.value())},
        {"User-Agent", cloud::user_agent()},
    };
    if (agent::enabled(agent::Level::debug))
        agent::debug("Request Headers: " + cloud::headers_for_log(request.headers));
    // An error here means that there is no response to look at; a response that refuses the batch
    // is told apart by its status below.
    auto response = cloud::http_send(request);
    if (!response)
        return wrap("Failed to send data", response.error());
    if (agent::enabled(agent::Level::debug))
        agent::debug("Response Status: " + response->status_text +
                     ". Response Headers: " + cloud::headers_for_log(response->headers) + "\n");
    if (!delivered(response->status))
        return Error{"Failed to send data. Response code: " + std::to_string(response->status)};
    agent::info("Data successfully sent to DAV");
    return cloud::done();
}

void report_events(const cloud::StopSignal& stop, EventDB& db, uint64_t interval_seconds)
{
    // The loop works from this copy of the mark; the stored one is read only here, at the start of
    // the thread.
    uint64_t mark = initial_mark(db);
    cloud::AgentStatus status("reporting", paths::fixed(paths::Fixed::reporting_status));
    agent::info("Start events reporting loop with interval " + std::to_string(interval_seconds) + " seconds");
    Ticker ticker{std::chrono::seconds(interval_seconds)};
    while (ticker.wait(stop)) {
        auto events = db.read_events(mark);
        if (!events) {
            agent::error("Error reading events from database for sending: " + events.error().text);
            status.failed("Error reading events from database for sending: " + events.error().text, unsent(db, mark));
            continue;
        }
        // With nothing to send, neither a success nor a failure is recorded in the status.
        if (events.value().empty())
            continue;
        // The mark stays where it is on failure, so the next round reads from the same event
        // again, together with newer ones if the batch has room.
        if (auto sent = send_events(events.value()); !sent) {
            agent::error("Error sending events: " + sent.error().text);
            status.failed("Error sending events: " + sent.error().text, unsent(db, mark));
            continue;
        }
        const size_t sent_count = events.value().size();
        agent::debug("Sent events: " + std::to_string(sent_count));
        // The mark is a count of events, not an ID: 100 plus a batch of 20 gives 120. If storing
        // it fails, this run still goes on from the new value, but a restart would send the batch
        // again.
        mark += sent_count;
        (void)db.store_device_info(kSentMarkKey, std::to_string(mark));
        // Counted after the mark has moved, so the rest includes only events beyond this batch,
        // such as those stored during the upload.
        status.delivered(std::to_string(sent_count) + (sent_count == 1 ? " event" : " events"), unsent(db, mark));
    }
}

}  // namespace orvane::reporting
