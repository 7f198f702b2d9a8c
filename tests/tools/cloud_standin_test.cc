// cloud_standin run as a program and driven with libcurl, over TLS with its
// certificate as the only trusted one, the way the agents will drive it.
//
// Every test starts its own stand-in in a scratch directory and reads back
// what it wrote there: the journals of accepted and refused requests, the
// certificate, its log. Requests are built from one known-good request per
// endpoint, so each refusal case changes exactly one thing and expects
// exactly one fault. Waits are generous polls for a condition, never
// measurements.
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "map_load.h"
#include "process.h"
#include "text_file.h"
#include "wait.h"

extern char** environ;

using namespace orvane::test;
using Json = nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

namespace {

// Contains "/", "+" and "=", so a check that splits or decodes the header carelessly would fail on
// the valid token.
constexpr char kToken[] = "t0ken/+=xyz";
constexpr char kClientId[] = "5f0c9a7e-device-17";
// A valid version 4 UUID: the third group starts with the version digit 4 and the fourth with 8, a
// variant digit. The refusal cases alter one of these features at a time.
constexpr char kRequestId[] = "1b4e28ba-2d11-4a2a-8b1e-3f6e7d8c9a0b";
// Limits the waits for a start, a counter or an exit. A wait ends as soon as its condition holds,
// so a generous limit costs time only in a failing test.
constexpr auto kPatience = std::chrono::seconds(30);

const std::string kSettingsPath = "/api/v5/settings";
const std::string kLocalEventsPath = "/api/v5/logLocalEvents";
const std::string kDeviceEventsPath = std::string("/api/rest/public/1.0/device/") + kClientId + "/events";

// Reads one JSON value per line. A missing file gives an empty list, and a line that is not JSON
// throws and so fails the test, which makes each read a check of the journal's format as well.
std::vector<Json> read_journal(const std::string& path)
{
    std::vector<Json> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(Json::parse(line));
    return lines;
}

bool wait_for(const std::function<bool()>& condition) { return orvane::test::wait_until(condition, kPatience); }

// Describes a request without sending it, so a test can copy a good one and alter single fields.
// The defaults give a GET to the local address with a 30 second limit.
struct Request {
    std::string method = "GET";
    std::string path;
    Headers headers;
    std::string body;
    std::string host = "127.0.0.1";  // as the URL names it; always reached at 127.0.0.1
    std::string ca_file;             // empty: the stand-in's own certificate
    long timeout_ms = 30000;
};

Request make_request(const std::string& method, const std::string& path, const Headers& headers = {},
                     const std::string& body = "")
{
    Request request;
    request.method = method;
    request.path = path;
    request.headers = headers;
    request.body = body;
    return request;
}

// `code` is the outcome of the transfer and `status` the HTTP answer: a 404 still has CURLE_OK,
// while a transfer that got no answer keeps status 0.
struct Reply {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
};

// Authorization must stay first, because tests take its value as common_headers()[0].second.
Headers common_headers()
{
    return {{"Authorization", std::string("OAUTH oauth_token=") + kToken + ",oauth_version=2.0"},
            {"Orvane-Client-Id", kClientId},
            {"Orvane-Client-Revision", "ZLM/300000"},
            {"X-Orvane-Request-Id", kRequestId}};
}

// The upload headers are added behind the common ones, so the position of Authorization does not
// change.
Headers upload_headers()
{
    Headers headers = common_headers();
    headers.insert(headers.end(), {{"Content-Type", "application/json"},
                                   {"Orvane-Action-Source", "HVX"},
                                   {"User-Agent", "Orvane/4.2.1 (ZLM; 300000; en_US; Linux; 6.1.0; x86_64)"}});
    return headers;
}

Request settings_request() { return make_request("GET", kSettingsPath, common_headers()); }

// Two small objects in an array, the body shape this endpoint accepts; a lone object or an array
// with a number in it is among the refusal cases.
Request local_events_request()
{
    return make_request("POST", kLocalEventsPath, upload_headers(),
                        R"([{"event":"open","path":"/share/a"},{"event":"close"}])");
}

// The key order is part of what is valid here: module, event, properties, event_datetime, and the
// properties sorted by key. The refusal cases show that the same keys in another order are turned
// down.
Request device_events_request()
{
    return make_request("POST", kDeviceEventsPath, upload_headers(),
                        R"({"product":"HVX","events":[{"module":"system","event":"system_boot","properties":{"a":"1","b":"2"},)"
                        R"("event_datetime":"2021-03-04T05:06:07Z"}]})");
}

// Removes each header of that name, compared with its exact spelling, and does nothing when there
// is none.
void remove_header(Request& request, const std::string& name)
{
    std::erase_if(request.headers, [&](const auto& header) { return header.first == name; });
}

// Replaces instead of adding, because a second header of the same name would bring in a different
// fault, as the "Authorization twice" case shows. The header moves to the end of the list.
void set_header(Request& request, const std::string& name, const std::string& value)
{
    remove_header(request, name);
    request.headers.emplace_back(name, value);
}

size_t append_body(char* data, size_t size, size_t count, void* out)
{
    static_cast<std::string*>(out)->append(data, size * count);
    // libcurl takes any other return value as a write error and aborts the transfer.
    return size * count;
}

// Owns a curl string list. libcurl does not copy a list it is given, so the object has to outlive
// the transfer that uses it.
class CurlList {
public:
    ~CurlList() { curl_slist_free_all(list_); }
    // curl copies the line, so a temporary string will do. The returned pointer is the list's
    // head, which changes from null at the first append.
    void add(const std::string& line) { list_ = curl_slist_append(list_, line.c_str()); }
    curl_slist* get() const { return list_; }

private:
    curl_slist* list_ = nullptr;
};

// Makes one transfer on a fresh handle, so each request opens its own connection and carries
// nothing over from an earlier one. A failed transfer is reported in the reply's code, not thrown.
Reply perform(const Request& request, const std::string& scheme, int port, const std::string& own_ca)
{
    // A function-local static is initialised once even when two threads arrive together, as the
    // stop test sends from a second thread.
    static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (initialised != CURLE_OK || !curl)
        return {CURLE_FAILED_INIT, 0, ""};
    const std::string authority = request.host + ":" + std::to_string(port);
    const std::string url = scheme + "://" + authority + request.path;
    CurlList connect_to, headers;
    connect_to.add(authority + ":127.0.0.1:" + std::to_string(port));
    for (const auto& [name, value] : request.headers)
        headers.add(name + ": " + value);
    // Only what the request names: no Accept, no form Content-Type of curl's own.
    headers.add("Accept:");
    // A name with nothing after the colon tells curl to leave that header out. It is added only if
    // the request has no Content-Type, so the "no Content-Type" case really sends none.
    if (request.method == "POST" &&
        std::none_of(request.headers.begin(), request.headers.end(),
                     [](const auto& header) { return header.first == "Content-Type"; }))
        headers.add("Content-Type:");

    Reply reply;
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to.get());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_CAINFO, (request.ca_file.empty() ? own_ca : request.ca_file).c_str());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, request.timeout_ms);
    // Keeps curl from using signals for its time-outs, as is needed when transfers run in more
    // than one thread.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
    if (request.method == "POST") {
        // curl keeps this pointer without copying the body, which is fine because the request
        // outlives the transfer. The explicit size below spares curl from looking for a
        // terminating NUL.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
    } else if (request.method != "GET") {
        // Other methods are sent by name and without a body; a GET needs no option, being curl's
        // default.
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    reply.code = curl_easy_perform(c);
    // Asked even after a failure, when it gives 0 if no response arrived. Tests use that to tell a
    // dropped connection from an error answer.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
    return reply;
}

// One stand-in in its own scratch directory.
class Standin {
public:
    explicit Standin(const std::vector<std::string>& extra_args = {}, bool plain = false) : plain_(plain)
    {
        std::vector<std::string> argv{CLOUD_STANDIN,   "--token",         kToken,
                                      "--client-id",   kClientId,         "--port-file",
                                      port_file(),     "--record",        records_file(),
                                      "--rejected",    rejected_file(),   "--settings-file",
                                      settings_file()};
        if (plain)
            argv.push_back("--plain");
        else
            argv.insert(argv.end(), {"--cert-dir", cert_dir(), "--host", "cloud.test", "--host", "10.1.2.3"});
        // Extra options go last, behind the fixed ones.
        argv.insert(argv.end(), extra_args.begin(), extra_args.end());
        // Assigning to the empty member starts nothing twice: its stop() finds no process, and the
        // temporary hands its process over.
        process_ = BackgroundProcess(argv, log_file());
        // Also ends when the process has died, so a bad start fails at once. The port file is then
        // empty, atoi gives 0 and the check below throws with the log.
        const bool up = wait_for([&] { return !read_text_file(port_file()).empty() || !process_.running(); });
        port_ = std::atoi(read_text_file(port_file()).c_str());
        if (!up || port_ <= 0)
            throw std::runtime_error("the stand-in did not start:\n" + read_text_file(log_file()));
    }

    Reply send(const Request& request) const
    {
        // In plain mode no certificate exists at this path, which does no harm because curl does
        // not open it for http.
        return perform(request, plain_ ? "http" : "https", port_, cert_dir() + "/cert.pem");
    }

    // Reading the counters does not change them; the exact totals that tests compare depend on
    // that.
    Json stats() const { return Json::parse(send(make_request("GET", "/_standin/stats")).body); }

    // Returns the whole reply, since tests check both accepted plans and the reasons given for
    // refused ones.
    Reply fail(const std::string& plan) const { return send(make_request("POST", "/_standin/fail", {}, plan)); }

    // The journal is read afresh at each call, so a test sees what has been written up to that
    // moment.
    std::vector<Json> records() const { return read_journal(records_file()); }
    std::vector<Json> rejected() const { return read_journal(rejected_file()); }
    std::string log() const { return read_text_file(log_file()); }
    int port() const { return port_; }
    std::string cert_dir() const { return root_.at("certs"); }
    std::string settings_file() const { return root_.at("settings.json"); }

private:
    std::string port_file() const { return root_.at("port"); }
    std::string records_file() const { return root_.at("records.jsonl"); }
    std::string rejected_file() const { return root_.at("rejected.jsonl"); }
    std::string log_file() const { return root_.at("standin.log"); }

    // Declared before process_, so it is destroyed after it: the process is stopped while its
    // directory is still held.
    ScratchRoot root_;
    bool plain_;
    BackgroundProcess process_;
    int port_ = 0;
};

Json counters(uint64_t accepted, uint64_t rejected, uint64_t failed)
{
    return {{"accepted", accepted}, {"rejected", rejected}, {"failed", failed}};
}

// The headers of `recorded` whose names `sent` has, in their recorded order.
Headers recorded_subset(const Json& recorded, const Headers& sent)
{
    Headers subset;
    for (const Json& pair : recorded) {
        // Each recorded header is a pair of name and value. Names are compared as spelt, so a
        // header whose case was changed would be missing from the result, and a name sent twice is
        // kept twice. Headers that curl adds by itself, such as Host, drop out.
        const std::string name = pair.at(0);
        if (std::any_of(sent.begin(), sent.end(), [&](const auto& header) { return header.first == name; }))
            subset.emplace_back(name, pair.at(1).get<std::string>());
    }
    return subset;
}

}  // namespace

TEST(CloudStandinSettings, ServesTheSettingsFileAsItIsAtEachRequest)
{
    Standin standin;
    const std::string file = standin.settings_file();
    // `settings` is compared for a 200 answer and `log` for a 500 answer; the other field is
    // unused in that step.
    struct Step {
        const char* what;
        std::function<void()> change;
        long status;
        Json settings;  // of a 200 answer
        const char* log;  // of a 500 answer
    } steps[] = {
        {"no file", [] {}, 200, Json::object(), nullptr},
        {"an object", [&] { std::ofstream(file) << R"({"upload":{"batch":50},"enabled":true})"; }, 200,
         {{"upload", {{"batch", 50}}}, {"enabled", true}}, nullptr},
        {"changed in place", [&] { std::ofstream(file) << R"({"enabled":false})"; }, 200, {{"enabled", false}},
         nullptr},
        {"an array", [&] { std::ofstream(file) << "[1,2]"; }, 500, nullptr, "holds a JSON array, not an object"},
        {"not JSON", [&] { std::ofstream(file) << "{enabled"; }, 500, nullptr, "is not JSON"},
        {"removed again", [&] { std::filesystem::remove(file); }, 200, Json::object(), nullptr},
    };
    uint64_t served = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        const Reply reply = standin.send(settings_request());
        ASSERT_EQ(reply.code, CURLE_OK);
        EXPECT_EQ(reply.status, step.status);
        // The answer wraps the file's object under "settings", and a file that does not exist
        // counts as an empty object. For a bad file the detail is looked for in the log.
        if (step.status == 200) {
            ++served;
            EXPECT_EQ(Json::parse(reply.body), Json({{"settings", step.settings}}));
        } else {
            EXPECT_NE(standin.log().find(step.log), std::string::npos) << standin.log();
        }
    }
    // Four of the six steps are served. The two 500 answers appear in none of the three counters
    // and leave no record.
    EXPECT_EQ(standin.stats(), counters(served, 0, 0));
    EXPECT_EQ(standin.records().size(), served);
}

// The record shows the request as sent: the path with its prefix, the raw
// query, every header in the order sent with its name as spelt, the body as
// text and as JSON.
TEST(CloudStandinRecords, AcceptedRequestsAreRecordedAsSent)
{
    Standin standin;
    std::string big_events = "[";
    // The comma goes before every element but the first, which keeps the array valid JSON.
    for (int i = 0; i < 100; ++i)
        big_events += std::string(i ? "," : "") + R"({"event":"write","path":"/share/file-)" + std::to_string(i) +
                      "\"}";
    big_events += "]";

    Request local = local_events_request();
    // Appended to the path here, yet expected in the record as a separate field without the
    // question mark.
    local.path += "?batch=7&retry=0";
    local.body = big_events;  // big enough for curl to ask "Expect: 100-continue"
    // Out of alphabetical order, one name in lower case, one name twice.
    local.headers = {{"X-Orvane-Request-Id", kRequestId}, {"User-Agent", "Orvane/4.2.1"},
                     {"orvane-client-id", kClientId}, {"X-Trace", "second"},
                     {"Orvane-Action-Source", "HVX"}, {"Content-Type", "application/json"},
                     {"Authorization", common_headers()[0].second}, {"X-Trace", "first"},
                     {"Orvane-Client-Revision", "ZLM/300000"}};
    const Request device = device_events_request();
    const Request settings = settings_request();

    for (const Request* request : std::vector<const Request*>{&local, &device, &settings}) {
        const Reply reply = standin.send(*request);
        ASSERT_EQ(reply.code, CURLE_OK) << request->path;
        EXPECT_EQ(reply.status, 200) << request->path << ": " << reply.body;
    }

    const std::vector<Json> records = standin.records();
    ASSERT_EQ(records.size(), 3u);
    const struct {
        const Request& sent;
        std::string path;
        std::string query;
    } expected[] = {{local, kLocalEventsPath, "batch=7&retry=0"}, {device, kDeviceEventsPath, ""},
                    {settings, kSettingsPath, ""}};
    // Records are in the order of sending, so the index pairs each with its request.
    for (size_t i = 0; i < records.size(); ++i) {
        const Json& record = records[i];
        SCOPED_TRACE(expected[i].path);
        EXPECT_TRUE(record.at("time").is_number_float());
        EXPECT_EQ(record.at("method"), expected[i].sent.method);
        EXPECT_EQ(record.at("path"), expected[i].path);
        EXPECT_EQ(record.at("query"), expected[i].query);
        // Comparing the whole list checks order, spelling and repetition together: the two X-Trace
        // values must come back as "second", then "first".
        EXPECT_EQ(recorded_subset(record.at("headers"), expected[i].sent.headers), expected[i].sent.headers);
        EXPECT_EQ(record.at("body"), expected[i].sent.body);
        // A request without a body is recorded with an empty string as its body and null as its
        // JSON.
        const Json parsed = expected[i].sent.body.empty() ? Json(nullptr) : Json::parse(expected[i].sent.body);
        EXPECT_EQ(record.at("json"), parsed);
    }
    EXPECT_EQ(standin.rejected().size(), 0u);
    EXPECT_EQ(standin.stats(), counters(3, 0, 0));
}

// Each case spoils one thing of a good request: it is answered with the
// status and one reason, written to the rejected journal with that reason,
// and never recorded as accepted.
TEST(CloudStandinChecks, RefusesWhatTheCloudWouldRefuse)
{
    Standin standin;
    const std::string auth = common_headers()[0].second;
    // `base` is a function and not a stored request, so each case starts from an unspoilt copy.
    // `reason` is a part of the expected answer, not all of it.
    struct Case {
        const char* what;
        Request (*base)();
        std::function<void(Request&)> spoil;
        long status;
        std::string reason;
    } cases[] = {
        {"no Authorization", settings_request, [](Request& r) { remove_header(r, "Authorization"); }, 401,
         "missing Authorization header"},
        {"another token", local_events_request,
         [](Request& r) { set_header(r, "Authorization", "OAUTH oauth_token=other,oauth_version=2.0"); }, 401,
         "Authorization does not carry the expected token"},
        {"Bearer scheme", device_events_request,
         [](Request& r) { set_header(r, "Authorization", std::string("Bearer ") + kToken); }, 401,
         "Authorization does not carry the expected token"},
        {"Authorization twice", settings_request,
         [&](Request& r) { r.headers.emplace_back("Authorization", auth); }, 401,
         "Authorization header given 2 times"},
        {"no client id", settings_request, [](Request& r) { remove_header(r, "Orvane-Client-Id"); }, 400,
         "missing Orvane-Client-Id header"},
        {"another client id", local_events_request, [](Request& r) { set_header(r, "Orvane-Client-Id", "other"); },
         400, "Orvane-Client-Id is 'other'"},
        {"another revision", device_events_request,
         [](Request& r) { set_header(r, "Orvane-Client-Revision", "ZLM/300001"); }, 400,
         "Orvane-Client-Revision is 'ZLM/300001'"},
        {"no request id", settings_request, [](Request& r) { remove_header(r, "X-Orvane-Request-Id"); }, 400,
         "missing X-Orvane-Request-Id header"},
        {"request id in upper case", settings_request,
         [](Request& r) { set_header(r, "X-Orvane-Request-Id", "1B4E28BA-2D11-4A2A-8B1E-3F6E7D8C9A0B"); }, 400,
         "X-Orvane-Request-Id is '1B4E28BA"},
        {"request id of version 1", local_events_request,
         [](Request& r) { set_header(r, "X-Orvane-Request-Id", "1b4e28ba-2d11-1a2a-8b1e-3f6e7d8c9a0b"); }, 400,
         "expected a version 4 UUID"},
        {"request id of another variant", local_events_request,
         [](Request& r) { set_header(r, "X-Orvane-Request-Id", "1b4e28ba-2d11-4a2a-cb1e-3f6e7d8c9a0b"); }, 400,
         "expected a version 4 UUID"},
        {"request id without hyphens", device_events_request,
         [](Request& r) { set_header(r, "X-Orvane-Request-Id", "1b4e28ba2d114a2a8b1e3f6e7d8c9a0b"); }, 400,
         "expected a version 4 UUID"},
        {"no Content-Type", local_events_request, [](Request& r) { remove_header(r, "Content-Type"); }, 400,
         "missing Content-Type header"},
        {"text Content-Type", device_events_request, [](Request& r) { set_header(r, "Content-Type", "text/plain"); },
         400, "Content-Type is 'text/plain'"},
        {"no action source", local_events_request, [](Request& r) { remove_header(r, "Orvane-Action-Source"); }, 400,
         "missing Orvane-Action-Source header"},
        {"another action source", device_events_request,
         [](Request& r) { set_header(r, "Orvane-Action-Source", "HVY"); }, 400, "Orvane-Action-Source is 'HVY'"},
        {"no user agent", local_events_request, [](Request& r) { remove_header(r, "User-Agent"); }, 400,
         "missing User-Agent header"},
        {"another user agent", device_events_request, [](Request& r) { set_header(r, "User-Agent", "curl/7.88.1"); },
         400, "User-Agent is 'curl/7.88.1'"},
        {"local events not JSON", local_events_request, [](Request& r) { r.body = "[{"; }, 400,
         "body is not JSON"},
        {"local events an object", local_events_request, [](Request& r) { r.body = R"({"event":"open"})"; }, 400,
         "body is a JSON object, expected an array of objects"},
        {"local events with a number", local_events_request, [](Request& r) { r.body = R"([{"a":1},2])"; }, 400,
         "element 1 of the body is a JSON number"},
        {"device events an array", device_events_request, [](Request& r) { r.body = "[]"; }, 400,
         "body is not an object of \"product\" and \"events\""},
        {"device events without product", device_events_request, [](Request& r) { r.body = R"({"events":[]})"; },
         400, "body is not an object of \"product\" and \"events\""},
        {"device events of another product", device_events_request,
         [](Request& r) { r.body = R"({"product":"orvane","events":[]})"; }, 400, "expected \"HVX\""},
        {"device events with events an object", device_events_request,
         [](Request& r) { r.body = R"({"product":"HVX","events":{}})"; }, 400, "\"events\" is not an array"},
        {"device event with keys out of order", device_events_request,
         [](Request& r) {
             // All four keys are present and valid; only their order is wrong, with "event" ahead
             // of "module".
             r.body = R"({"product":"HVX","events":[{"event":"a","module":"m","properties":{},)"
                      R"("event_datetime":"2021-03-04T05:06:07Z"}]})";
         },
         400, "event 0 is not an object of module, event, properties and event_datetime"},
        {"device event with a numeric time", device_events_request,
         [](Request& r) {
             // 1614834367 is the same instant as 2021-03-04T05:06:07Z in Unix seconds, so only the
             // type is wrong.
             r.body = R"({"product":"HVX","events":[{"module":"m","event":"a","properties":{},)"
                      R"("event_datetime":1614834367}]})";
         },
         400, "event 0 has event_datetime 1614834367"},
        {"device event with a local time", device_events_request,
         [](Request& r) {
             // A well-formed time whose only difference from the good one is the offset +01:00 in
             // place of Z.
             r.body = R"({"product":"HVX","events":[{"module":"m","event":"a","properties":{},)"
                      R"("event_datetime":"2021-03-04T05:06:07+01:00"}]})";
         },
         400, "expected a UTC time"},
        {"device event with properties out of order", device_events_request,
         [](Request& r) {
             // Both properties are valid, but "b" comes before "a".
             r.body = R"({"product":"HVX","events":[{"module":"m","event":"a","properties":{"b":"1","a":"2"},)"
                      R"("event_datetime":"2021-03-04T05:06:07Z"}]})";
         },
         400, "properties out of key order"},
        {"another device in the path", device_events_request,
         [](Request& r) { r.path = "/api/rest/public/1.0/device/other/events"; }, 400,
         "device id 'other' in the path is not the client id"},
        {"unknown path", settings_request, [](Request& r) { r.path = "/api/v5/unknown"; }, 404,
         "no endpoint for GET /api/v5/unknown"},
        {"settings posted", settings_request,
         [](Request& r) {
             // This POST also lacks the headers an upload needs, yet one reason is expected:
             // without an endpoint for the method and path, no header is judged.
             r.method = "POST";
             r.body = "{}";
         },
         404, "no endpoint for POST"},
        {"local events fetched", local_events_request,
         [](Request& r) {
             r.method = "GET";
             // A GET sends no body, and the loop below compares the journalled body with this
             // field.
             r.body.clear();
         },
         404, "no endpoint for GET"},
        {"device path without id", device_events_request,
         [](Request& r) { r.path = "/api/rest/public/1.0/device//events"; }, 404, "no endpoint for POST"},
    };

    // The unspoilt requests pass: each refusal below comes from the one thing spoilt.
    for (Request (*good)() : {settings_request, local_events_request, device_events_request})
        ASSERT_EQ(standin.send(good()).status, 200) << good().path;

    uint64_t refused = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Request request = c.base();
        c.spoil(request);
        const Reply reply = standin.send(request);
        ASSERT_EQ(reply.code, CURLE_OK);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_NE(reply.body.find(c.reason), std::string::npos) << reply.body;
        // Several reasons would be joined by "; ", so its absence shows that the case spoilt just
        // one thing.
        EXPECT_EQ(reply.body.find("; "), std::string::npos) << "more than one fault: " << reply.body;
        ++refused;
        const std::vector<Json> rejected = standin.rejected();
        // The journal must grow by exactly one line per case. Being an assertion, it also stops
        // the test before back() could be used on an empty list.
        ASSERT_EQ(rejected.size(), refused);
        // The answer is the journalled reason followed by a newline.
        EXPECT_EQ(rejected.back().at("reason").get<std::string>() + "\n", reply.body);
        EXPECT_EQ(rejected.back().at("body"), request.body);
    }
    // The three are the good requests sent before the loop, so no refused request was recorded as
    // accepted.
    EXPECT_EQ(standin.records().size(), 3u);
    EXPECT_EQ(standin.stats(), counters(3, refused, 0));
}

// Bytes that are not UTF-8 are refused like any other bad body, and the
// journal line is still JSON, with replacement characters.
TEST(CloudStandinChecks, TextThatIsNotUtf8IsRefusedAndStillJournalled)
{
    Standin standin;
    Request request = local_events_request();
    // The byte e9 announces a three-byte UTF-8 sequence, but a quotation mark follows, so the text
    // is invalid at that point.
    request.body = "[{\"path\":\"/share/caf\xe9\"}]";
    request.headers.emplace_back("X-Note", "caf\xe9");
    const Reply reply = standin.send(request);
    EXPECT_EQ(reply.status, 400);
    EXPECT_NE(reply.body.find("body is not JSON"), std::string::npos) << reply.body;
    const std::vector<Json> rejected = standin.rejected();
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(rejected[0].at("body"), "[{\"path\":\"/share/caf\uFFFD\"}]");
    // Only the names in the second argument are used, hence the empty value.
    EXPECT_EQ(recorded_subset(rejected[0].at("headers"), {{"X-Note", ""}}), Headers({{"X-Note", "caf\uFFFD"}}));
}

// Two faults at once: the missing Authorization decides the status, 401 instead of 400, while the
// answer still lists both reasons.
TEST(CloudStandinChecks, AuthorizationFaultsAnswer401EvenWithOthers)
{
    Standin standin;
    Request request = local_events_request();
    remove_header(request, "Authorization");
    remove_header(request, "User-Agent");
    const Reply reply = standin.send(request);
    EXPECT_EQ(reply.status, 401);
    EXPECT_NE(reply.body.find("missing Authorization header"), std::string::npos) << reply.body;
    EXPECT_NE(reply.body.find("missing User-Agent header"), std::string::npos) << reply.body;
    // The token never appears in a reason, even when the header carries another.
    set_header(request, "Authorization", std::string("OAUTH oauth_token=") + kToken + "x,oauth_version=2.0");
    // The wrong value is the real token with an "x" added, so an answer that echoed it would
    // contain the token and be caught here.
    EXPECT_EQ(standin.send(request).body.find(kToken), std::string::npos);
}

TEST(CloudStandinFailures, NextRequestsFailAsPlannedThenPass)
{
    Standin standin;
    // A plan with only a count uses the default answer, status 503 with an empty body, as the loop
    // below expects.
    ASSERT_EQ(standin.fail(R"({"count": 2})").body, "{}");
    // A request to no endpoint does not use up the plan.
    EXPECT_EQ(standin.send(make_request("GET", "/api/v5/unknown", common_headers())).status, 404);
    // The plan covers whichever endpoints are called next, so two different ones use it up and the
    // third request passes.
    for (const Request& request : {settings_request(), local_events_request()}) {
        const Reply reply = standin.send(request);
        EXPECT_EQ(reply.status, 503) << request.path;
        EXPECT_EQ(reply.body, "") << request.path;
    }
    EXPECT_EQ(standin.send(device_events_request()).status, 200);
    // One accepted upload, one request to an unknown path counted as rejected, and two planned
    // failures.
    EXPECT_EQ(standin.stats(), counters(1, 1, 2));
    EXPECT_EQ(standin.records().size(), 1u);

    // A planned failure is answered before any check: even a spoilt request.
    ASSERT_EQ(standin.fail(R"({"count": 1, "status": 500})").status, 200);
    Request spoilt = settings_request();
    remove_header(spoilt, "Authorization");
    // The same spoilt request is sent twice. The first uses up the plan and gets 500, the second
    // reaches the checks and gets 401, which raises failed from 2 to 3 and rejected from 1 to 2.
    EXPECT_EQ(standin.send(spoilt).status, 500);
    EXPECT_EQ(standin.send(spoilt).status, 401);
    EXPECT_EQ(standin.stats(), counters(1, 2, 3));
}

// The delayed answer outlasts the client's time-out; meanwhile, on another
// connection, the next request is served.
TEST(CloudStandinFailures, DelayOutlastsAClientTimeout)
{
    Standin standin;
    ASSERT_EQ(standin.fail(R"({"count": 1, "delay_ms": 20000})").status, 200);
    Request impatient = local_events_request();
    // Far below the 20 second delay, so the client gives up long before the answer is due.
    impatient.timeout_ms = 500;
    EXPECT_EQ(standin.send(impatient).code, CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(standin.send(local_events_request()).status, 200);
    // The request the client abandoned counts as a planned failure, and only the second one as
    // accepted.
    EXPECT_EQ(standin.stats(), counters(1, 0, 1));
}

// A dropped connection gives the client no answer at all; the next request,
// on a new connection, is served.
TEST(CloudStandinFailures, ADroppedConnectionGetsNoAnswer)
{
    Standin standin;
    ASSERT_EQ(standin.fail(R"({"count": 1, "drop": true})").status, 200);
    const Reply dropped = standin.send(local_events_request());
    // The exact curl error is left open. Together with status 0 below, this shows that no HTTP
    // answer came back.
    EXPECT_NE(dropped.code, CURLE_OK);
    EXPECT_EQ(dropped.status, 0);
    EXPECT_EQ(standin.send(local_events_request()).status, 200);
    EXPECT_EQ(standin.stats(), counters(1, 0, 1));
}

// The cases cover a body that is not an object, a missing count, wrong types, values just outside
// a range and an unknown key. Each must be refused with a reason naming the problem.
TEST(CloudStandinFailures, BadPlansAreRefusedAndChangeNothing)
{
    Standin standin;
    const struct {
        const char* plan;
        const char* reason;
    } cases[] = {
        {"", "must be a JSON object"},
        {"[2]", "must be a JSON object"},
        {R"({"status": 503})", "\"count\" is required"},
        {R"({"count": -1})", "\"count\" must be a whole number"},
        {R"({"count": 1.5})", "\"count\" must be a whole number"},
        {R"({"count": "2"})", "\"count\" must be a whole number"},
        {R"({"count": 1, "status": 99})", "\"status\" must be a whole number from 200 to 599"},
        {R"({"count": 1, "status": 600})", "\"status\" must be a whole number from 200 to 599"},
        {R"({"count": 1, "delay_ms": -5})", "\"delay_ms\" must be a whole number"},
        {R"({"count": 1, "delay": 5})", "unknown key \"delay\""},
        {R"({"count": 1, "drop": 1})", "\"drop\" must be true or false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plan);
        const Reply reply = standin.fail(c.plan);
        EXPECT_EQ(reply.status, 400);
        EXPECT_NE(reply.body.find(c.reason), std::string::npos) << reply.body;
    }
    // Several refused plans hold a valid count of 1, so had any of them been taken up in part,
    // this request would fail. The counters also show that a refused plan is not a rejected
    // request.
    EXPECT_EQ(standin.send(settings_request()).status, 200);
    EXPECT_EQ(standin.stats(), counters(1, 0, 0));
}

TEST(CloudStandinOkStatus, UploadsAreAnsweredWithTheGivenStatus)
{
    const struct {
        long status;
        const char* body;
    } cases[] = {{201, "{}"}, {204, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        Standin standin({"--ok-status", std::to_string(c.status)});
        for (const Request& upload : {local_events_request(), device_events_request()}) {
            const Reply reply = standin.send(upload);
            EXPECT_EQ(reply.status, c.status) << upload.path;
            EXPECT_EQ(reply.body, c.body) << upload.path;
        }
        // The option applies to uploads only; settings still answer 200. That makes three records,
        // two uploads and this one.
        EXPECT_EQ(standin.send(settings_request()).status, 200);
        EXPECT_EQ(standin.records().size(), 3u);
    }
}

// The certificate names exactly the hosts it should, and only a client that
// trusts this run's certificate gets through the handshake.
TEST(CloudStandinTls, CertificateIsTrustedOnlyWhereItShouldBe)
{
    Standin standin;
    Standin other;
    const std::string others_ca = other.cert_dir() + "/cert.pem";
    const struct {
        const char* host;
        std::string ca_file;  // empty: this run's certificate
        CURLcode code;
    } cases[] = {
        {"127.0.0.1", "", CURLE_OK},
        {"localhost", "", CURLE_OK},
        {"cloud.test", "", CURLE_OK},
        {"10.1.2.3", "", CURLE_OK},
        {"elsewhere.test", "", CURLE_PEER_FAILED_VERIFICATION},
        {"10.1.2.4", "", CURLE_PEER_FAILED_VERIFICATION},
        {"127.0.0.1", others_ca, CURLE_PEER_FAILED_VERIFICATION},
        {"127.0.0.1", "/etc/ssl/certs/ca-certificates.crt", CURLE_PEER_FAILED_VERIFICATION},
    };
    uint64_t passed = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " " + c.ca_file);
        // The system's certificate bundle is not at this path on every machine, and without it the
        // case would fail for another reason than the one tested.
        if (!c.ca_file.empty() && !std::filesystem::exists(c.ca_file))
            continue;
        Request request = settings_request();
        request.host = c.host;
        request.ca_file = c.ca_file;
        const Reply reply = standin.send(request);
        EXPECT_EQ(reply.code, c.code) << curl_easy_strerror(reply.code);
        passed += reply.code == CURLE_OK;
    }
    // A failed handshake sends no request, so the clients that were turned away show up in none of
    // the counters.
    EXPECT_EQ(standin.stats(), counters(passed, 0, 0));

    struct stat key {};
    ASSERT_EQ(stat((standin.cert_dir() + "/key.pem").c_str(), &key), 0);
    // The mask leaves just the permission bits: the private key may be read and written by its
    // owner alone.
    EXPECT_EQ(key.st_mode & 07777, 0600u);
}

TEST(CloudStandinPlain, ServesPlainHttpWhenAsked)
{
    Standin standin({}, /*plain=*/true);
    // The port must match the one in the port file, and the trailing newline keeps a longer number
    // from matching.
    EXPECT_NE(standin.log().find("listening on http://127.0.0.1:" + std::to_string(standin.port()) + "\n"),
              std::string::npos)
        << standin.log();
    const Reply reply = standin.send(local_events_request());
    ASSERT_EQ(reply.code, CURLE_OK);
    EXPECT_EQ(reply.status, 200);
    ASSERT_EQ(standin.records().size(), 1u);
    EXPECT_EQ(standin.records()[0].at("json"), Json::parse(local_events_request().body));
    // Plain mode makes no certificate, so not even the directory appears.
    EXPECT_FALSE(std::filesystem::exists(standin.cert_dir()));
}

// Each case is a complete run of the program that must end by itself with status 2. If one began
// to serve instead, run_command would kill it at its time limit and the exit code would be -1.
TEST(CloudStandinOptions, BadOptionsExitWithUsage)
{
    ScratchRoot root;
    // Enough for a valid start, so that in the cases using it the added argument is the only
    // mistake.
    const std::vector<std::string> required{"--token", "t", "--client-id", "c", "--plain"};
    const struct {
        const char* what;
        bool with_required;  // the required options come before `args`
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {"nothing", false, {}, "--token is required"},
        {"no client id", false, {"--token", "t", "--plain"}, "--client-id is required"},
        {"no token", false, {"--client-id", "c", "--plain"}, "--token is required"},
        {"no certificate directory", false, {"--token", "t", "--client-id", "c"},
         "--cert-dir is required unless --plain"},
        {"port too big", true, {"--port", "65536"}, "--port must be a whole number from 0 to 65535"},
        {"port not a number", true, {"--port", "80x"}, "--port must be a whole number"},
        {"ok status not a success", true, {"--ok-status", "404"}, "--ok-status must be a whole number from 200 to 299"},
        {"host with a space", true, {"--host", "a b"}, "--host 'a b' is neither"},
        {"unknown option", true, {"--colour"}, "unrecognized option"},
        {"short option", true, {"-p", "1"}, "invalid option"},
        {"option without its value", true, {"--token"}, "requires an argument"},
        {"stray argument", true, {"extra"}, "unexpected argument 'extra'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv{CLOUD_STANDIN, "--port-file", root.at("port")};
        // These go before the case's own arguments, which matters for "option without its value":
        // its --token has to be the last word to lack an argument.
        if (c.with_required)
            argv.insert(argv.end(), required.begin(), required.end());
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const CommandResult result = run_command(argv);
        EXPECT_EQ(result.exit_code, 2) << result.output;
        EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
        EXPECT_NE(result.output.find("Usage: cloud_standin"), std::string::npos) << result.output;
        EXPECT_FALSE(root.exists("port"));
    }
}

// A stand-in started directly, so that its exit status can be seen.
class SpawnedStandin {
public:
    explicit SpawnedStandin(const ScratchRoot& root) : root_(root)
    {
        std::vector<std::string> argv{CLOUD_STANDIN, "--token",  kToken,           "--client-id", kClientId,
                                      "--cert-dir",  root.at("certs"), "--port-file", root.at("port")};
        // These pointers refer into `argv`, which is not changed afterwards and lives until the
        // spawn call has returned.
        std::vector<char*> c_argv;
        for (std::string& a : argv)
            c_argv.push_back(a.data());
        c_argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The actions run in the child in the order added: the log is opened as standard output,
        // then copied to standard error.
        posix_spawn_file_actions_addopen(&actions, 1, log_file().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const int spawned = posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, c_argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // posix_spawn returns the error number itself, so strerror is given the result and not
        // errno.
        if (spawned != 0)
            throw std::runtime_error(std::string("cannot start the stand-in: ") + std::strerror(spawned));
        if (!wait_for([&] { return !read_text_file(root.at("port")).empty(); }))
            throw std::runtime_error("the stand-in did not start:\n" + log());
        port_ = std::atoi(read_text_file(root.at("port")).c_str());
    }

    ~SpawnedStandin()
    {
        // The check keeps -1 away from kill(), where it would mean every process this one may
        // signal. It is -1 once stop_with has reaped the program.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // Two copies would hold the same process id, and both destructors would kill it.
    SpawnedStandin(const SpawnedStandin&) = delete;
    SpawnedStandin& operator=(const SpawnedStandin&) = delete;

    Reply send(const Request& request) const { return perform(request, "https", port_, root_.at("certs/cert.pem")); }

    // Sends `signal_number` and waits for the exit: its status, or -1 when
    // the program had to be killed.
    int stop_with(int signal_number)
    {
        kill(pid_, signal_number);
        int status = 0;
        // Polling with WNOHANG allows a time limit. The call returns the id once, when it reaps
        // the child, and `status` is filled in by that same call.
        const bool exited = wait_for([&] { return waitpid(pid_, &status, WNOHANG) == pid_; });
        // pid_ is kept on this path, so the destructor still kills and reaps the program.
        if (!exited)
            return -1;
        pid_ = -1;
        // Death by the signal itself also gives -1, so 0 means that the program handled the signal
        // and exited normally.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string log() const { return read_text_file(log_file()); }

private:
    std::string log_file() const { return root_.at("log"); }

    // A reference, so the caller's directory must outlive this object; the test declares it first.
    const ScratchRoot& root_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// A stop signal ends the program with 0, also while a delayed failure is
// being waited out.
TEST(CloudStandinStop, StopSignalsEndTheProgramCleanly)
{
    for (const int signal_number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal_number);
        ScratchRoot root;
        SpawnedStandin standin(root);
        // Ten minutes, far beyond the 30 seconds stop_with waits, so the program cannot pass by
        // simply sitting out the delay.
        const Request long_delay = make_request("POST", "/_standin/fail", {}, R"({"count": 1, "delay_ms": 600000})");
        ASSERT_EQ(standin.send(long_delay).status, 200);
        // Sent from a second thread because the call blocks. Its result is ignored, as the server
        // goes away during the transfer.
        std::thread delayed([&] { standin.send(local_events_request()); });
        // The failure is counted when its delay begins, so a count of 1 shows that the signal will
        // arrive during the wait and not before the request.
        EXPECT_TRUE(wait_for([&] {
            const Reply stats = standin.send(make_request("GET", "/_standin/stats"));
            return stats.status == 200 && Json::parse(stats.body).at("failed") == 1;
        }));
        // An expectation and not an assertion, so the join below is reached even on failure;
        // destroying a thread that has not been joined would end the test program.
        EXPECT_EQ(standin.stop_with(signal_number), 0) << standin.log();
        delayed.join();
    }
}
