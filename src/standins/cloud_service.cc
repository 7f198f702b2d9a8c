// The cloud stand-in's request handling. See cloud_service.h.
//
// Every method on every path goes to one handler, which sorts requests into
// control requests (paths under /_standin/) and cloud requests. A journal
// line is an ordered JSON object, so its keys read in the same order in
// every line: time, method, path, query, headers, body, json (and reason in
// the rejected journal). Path, query and headers come from the request's
// head as received, the body as httplib delivered it. Text that is not
// UTF-8 is written with replacement characters rather than refused.
#include "standins/cloud_service.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "standins/tapped_server.h"

namespace orvane::standin {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kControlPrefix = "/_standin/";
constexpr const char* kJsonType = "application/json";
constexpr const char* kTextType = "text/plain";
// One hour in milliseconds, 3600000. A plan asking for a longer delay is answered with 400.
constexpr uint64_t kLongestDelayMs = 3600 * 1000;

// The indent of -1 keeps the object on one line, which the journals depend on. The default error
// handler would throw on text that is not UTF-8.
std::string dump(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

double seconds_since_epoch()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Json request_record(const httplib::Request& request)
{
    const RawHead& head = current_raw_head();
    Json headers = Json::array();
    for (const auto& [name, value] : head.headers)
        headers.push_back(Json::array({name, value}));
    // With exceptions turned off, a body that is not JSON, an empty one included, comes back as a
    // discarded value and is recorded as null. A body holding the JSON text null gives the same
    // "json" value; the "body" key tells them apart.
    Json parsed = Json::parse(request.body, nullptr, false);
    Json record;
    record["time"] = seconds_since_epoch();
    record["method"] = request.method;
    record["path"] = head.path();
    record["query"] = head.query();
    record["headers"] = std::move(headers);
    record["body"] = request.body;
    record["json"] = parsed.is_discarded() ? Json(nullptr) : std::move(parsed);
    return record;
}

void log_line(const httplib::Request& request, const std::string& outcome)
{
    std::fprintf(stderr, "%s %s: %s\n", request.method.c_str(), current_raw_head().target.c_str(), outcome.c_str());
}

void answer_text(httplib::Response& response, int status, const std::string& text)
{
    response.status = status;
    response.set_content(text + "\n", kTextType);
}

// The file's content; nullopt with `error` empty when there is no file.
std::optional<std::string> read_whole_file(const std::string& path, std::string& error)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Only a missing file leaves `error` empty. load_settings() relies on that to tell "no
        // file" from a failure.
        if (errno != ENOENT)
            error = "cannot open " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::string text;
    char chunk[8192];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof chunk)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // The message is built before close(), which may change errno. The part already read
            // is then dropped.
            error = "cannot read " + path + ": " + std::strerror(errno);
            break;
        }
        text.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    if (!error.empty())
        return std::nullopt;
    return text;
}

// The settings object to serve, or nullopt with the reason in `error`.
std::optional<Json> load_settings(const std::string& path, std::string& error)
{
    if (path.empty())
        return Json::object();
    const std::optional<std::string> text = read_whole_file(path, error);
    // A missing file serves an empty object, the same as no configured path.
    if (!text)
        return error.empty() ? std::optional<Json>(Json::object()) : std::nullopt;
    Json settings;
    try {
        settings = Json::parse(*text);
    } catch (const Json::parse_error& parse_error) {
        error = "settings file " + path + " is not JSON (error at byte " + std::to_string(parse_error.byte) + ")";
        return std::nullopt;
    }
    if (!settings.is_object()) {
        error = "settings file " + path + " holds a JSON " + settings.type_name() + ", not an object";
        return std::nullopt;
    }
    return settings;
}

// Reads the optional whole number `key` of `object` into `out`; false with
// the reason in `error` when it is there but not a number in [min, max].
bool read_whole_number(const Json& object, const char* key, uint64_t min, uint64_t max, uint64_t& out,
                       std::string& error)
{
    // When the key is absent, `out` keeps what the caller put there. This is how
    // parse_failure_plan() gets its defaults of 503 and no delay.
    const auto value = object.find(key);
    if (value == object.end())
        return true;
    // Negative numbers are not "unsigned" in nlohmann's terms, fractions not integers.
    if (value->is_number_unsigned() && value->get<uint64_t>() >= min && value->get<uint64_t>() <= max) {
        out = value->get<uint64_t>();
        return true;
    }
    error = std::string("\"") + key + "\" must be a whole number from " + std::to_string(min) + " to " +
            std::to_string(max);
    return false;
}

std::optional<FailurePlan> parse_failure_plan(const std::string& body, std::string& error)
{
    // A body that is not JSON gives a discarded value, which is not an object either, so the one
    // test below catches both cases.
    const Json json = Json::parse(body, nullptr, false);
    if (!json.is_object()) {
        error = "the body must be a JSON object {\"count\": N, \"status\": S, \"delay_ms\": D, \"drop\": B}";
        return std::nullopt;
    }
    // Unknown keys are refused so that a misspelt one, such as "delay" for "delay_ms", does not
    // quietly run with the default.
    for (const auto& [key, value] : json.items()) {
        if (key != "count" && key != "status" && key != "delay_ms" && key != "drop") {
            error = "unknown key \"" + key + "\" (known: count, status, delay_ms, drop)";
            return std::nullopt;
        }
    }
    if (!json.contains("count")) {
        error = "\"count\" is required";
        return std::nullopt;
    }
    uint64_t count = 0, status = 503, delay_ms = 0;
    // The first number out of range ends the chain, and `error` describes that one. A count of 0
    // is allowed and cancels the plan in force.
    if (!read_whole_number(json, "count", 0, UINT64_MAX, count, error) ||
        !read_whole_number(json, "status", 200, 599, status, error) ||
        !read_whole_number(json, "delay_ms", 0, kLongestDelayMs, delay_ms, error))
        return std::nullopt;
    bool drop = false;
    if (json.contains("drop")) {
        if (!json["drop"].is_boolean()) {
            error = "\"drop\" must be true or false";
            return std::nullopt;
        }
        drop = json["drop"].get<bool>();
    }
    return FailurePlan{count, static_cast<int>(status), std::chrono::milliseconds(delay_ms), drop};
}

}  // namespace

// A journal without a file name stays a null pointer: its lines are not written, but the requests
// are still counted.
CloudService::CloudService(const CloudServiceOptions& options) : options_(options)
{
    if (!options_.record_file.empty())
        record_ = std::make_unique<AppendFile>(options_.record_file);
    if (!options_.rejected_file.empty())
        rejected_ = std::make_unique<AppendFile>(options_.rejected_file);
}

void CloudService::install(httplib::Server& server)
{
    // The handler keeps a pointer to this service, so the service must outlive the server's use of
    // it.
    const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        handle(request, response);
    };
    const char* kAnyPath = ".*";
    server.Get(kAnyPath, handler);
    server.Post(kAnyPath, handler);
    server.Put(kAnyPath, handler);
    server.Patch(kAnyPath, handler);
    server.Delete(kAnyPath, handler);
    server.Options(kAnyPath, handler);
    // Receives what a handler throws. Rethrowing is the way to reach the exception's text, and
    // something that is not a std::exception keeps the default text.
    server.set_exception_handler([](const httplib::Request& request, httplib::Response& response,
                                    std::exception_ptr failure) {
        std::string what = "unknown failure";
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            what = error.what();
        } catch (...) {
        }
        log_line(request, "failed: " + what);
        answer_text(response, 500, what);
    });
}

void CloudService::stop()
{
    // The flag is set under the mutex so that a request in answer_failure() cannot miss the change
    // between testing the flag and going to sleep.
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    stopped_.notify_all();
}

void CloudService::handle(const httplib::Request& request, httplib::Response& response)
{
    // Control requests branch off before a failure plan is looked at, so a plan never delays or
    // fails them, and a test can still replace it or read the counters.
    if (request.path.starts_with(kControlPrefix)) {
        handle_control(request, response);
        return;
    }
    const std::optional<EndpointMatch> match = match_endpoint(request.method, request.path);
    // An unknown endpoint is refused here, before take_failure(), so it does not use up a planned
    // failure.
    if (!match) {
        refuse(404, "no endpoint for " + request.method + " " + request.path, request, response);
        return;
    }
    handle_cloud(*match, request, response);
}

void CloudService::handle_control(const httplib::Request& request, httplib::Response& response)
{
    const std::string action = request.path.substr(kControlPrefix.size());
    // Each known action has one method. A null pointer marks an unknown action, which gets 404,
    // while a known action with the wrong method gets 405.
    const char* method = action == "fail" ? "POST" : action == "stats" ? "GET" : nullptr;
    if (method == nullptr) {
        answer_text(response, 404, "no control " + request.path + " (known: /_standin/fail, /_standin/stats)");
        return;
    }
    if (request.method != method) {
        answer_text(response, 405, request.path + " takes " + method);
        return;
    }
    if (action == "stats") {
        const std::lock_guard lock(mutex_);
        const Json stats = {{"accepted", counters_.accepted},
                            {"rejected", counters_.rejected},
                            {"failed", counters_.failed}};
        response.set_content(stats.dump(), kJsonType);
        return;
    }
    std::string error;
    const std::optional<FailurePlan> plan = parse_failure_plan(request.body, error);
    if (!plan) {
        answer_text(response, 400, error);
        return;
    }
    {
        const std::lock_guard lock(mutex_);
        // The new plan replaces the old one whole: posting a count of 2 while 3 failures remain
        // leaves 2, not 5. The counters are not reset.
        plan_ = *plan;
    }
    response.set_content("{}", kJsonType);
}

void CloudService::handle_cloud(const EndpointMatch& match, const httplib::Request& request,
                                httplib::Response& response)
{
    // The plan comes before the checks, so even a faulty request uses up a failure, and such
    // requests reach neither journal. With a count of 2, the next two cloud requests fail and the
    // third is checked.
    if (const std::optional<FailurePlan> failure = take_failure()) {
        answer_failure(*failure, request, response);
        return;
    }
    const Verdict verdict = check_request(options_.identity, match, current_raw_head().headers, request.body);
    if (!verdict.passed()) {
        refuse(verdict.status, verdict.reason, request, response);
        return;
    }
    accept(match, request, response);
}

std::optional<FailurePlan> CloudService::take_failure()
{
    const std::lock_guard lock(mutex_);
    if (plan_.count == 0)
        return std::nullopt;
    --plan_.count;
    ++counters_.failed;
    // The caller gets a copy and can use it without the lock, even if a new plan is posted
    // meanwhile. Its count is already lowered, so the last failure carries 0.
    return plan_;
}

void CloudService::answer_failure(const FailurePlan& failure, const httplib::Request& request,
                                  httplib::Response& response)
{
    {
        std::unique_lock lock(mutex_);
        // Waiting releases the mutex, so other requests go on during the delay. The predicate
        // ignores spurious wake-ups and ends the wait early once stop() has set the flag.
        stopped_.wait_for(lock, failure.delay, [this] { return stopping_; });
    }
    // A drop takes precedence over the plan's status, which is then not used.
    if (failure.drop) {
        log_line(request, "failure injected: connection dropped, planned delay " +
                              std::to_string(failure.delay.count()) + " ms");
        drop_current_connection();
        return;
    }
    log_line(request, "failure injected: " + std::to_string(failure.status) + ", planned delay " +
                          std::to_string(failure.delay.count()) + " ms");
    response.status = failure.status;
}

void CloudService::refuse(int status, const std::string& reason, const httplib::Request& request,
                          httplib::Response& response)
{
    // The record is built before the lock is taken, so parsing a large body does not hold up other
    // requests.
    Json record = request_record(request);
    record["reason"] = reason;
    {
        // Counter and journal line move under one lock, which also keeps lines from different
        // threads apart.
        const std::lock_guard lock(mutex_);
        ++counters_.rejected;
        if (rejected_)
            rejected_->append_line(dump(record));
    }
    log_line(request, "refused " + std::to_string(status) + ": " + reason);
    answer_text(response, status, reason);
}

void CloudService::accept(const EndpointMatch& match, const httplib::Request& request, httplib::Response& response)
{
    std::optional<Json> settings;
    if (match.endpoint == Endpoint::kSettings) {
        std::string error;
        // The file is read for each accepted settings request, so an edit shows in the next
        // answer. It is loaded before anything is counted: if that fails, the client gets 500 and
        // the request appears neither in the counters nor in a journal.
        settings = load_settings(options_.settings_file, error);
        if (!settings) {
            log_line(request, "cannot answer: " + error);
            answer_text(response, 500, error);
            return;
        }
    }
    const Json record = request_record(request);
    {
        const std::lock_guard lock(mutex_);
        // Counted before the answer goes out, so a client that has its answer finds the request in
        // the stats.
        ++counters_.accepted;
        if (record_)
            record_->append_line(dump(record));
    }
    // Settings are answered with 200 whatever ok_status says; that option applies to the two
    // upload endpoints.
    if (settings) {
        log_line(request, "accepted, 200");
        response.set_content(dump(Json{{"settings", std::move(*settings)}}), kJsonType);
        return;
    }
    log_line(request, "accepted, " + std::to_string(options_.ok_status));
    response.status = options_.ok_status;
    // HTTP allows no body with 204, so the empty object is left out then.
    if (options_.ok_status != 204)
        response.set_content("{}", kJsonType);
}

}  // namespace orvane::standin
