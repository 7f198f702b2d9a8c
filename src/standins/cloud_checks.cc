// Endpoint matching and request checks. See cloud_checks.h.
//
// Header names compare without regard to case, as HTTP has it; values
// compare exactly. A header that should appear once and appears twice is a
// fault of its own. The Authorization value is never repeated in a reason:
// reasons go to logs.
#include "standins/cloud_checks.h"

#include <nlohmann/json.hpp>
#include <strings.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <vector>

namespace orvane::standin {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kSettingsSuffix = "/v5/settings";
constexpr std::string_view kLocalEventsSuffix = "/v5/logLocalEvents";
constexpr std::string_view kDevicePrefix = "/rest/public/1.0/device/";
constexpr std::string_view kDeviceSuffix = "/events";

// Collects the faults of one request in the order the checks find them, so checking goes on after
// the first. One authorization fault makes the whole verdict 401, whatever else is wrong: a
// missing Authorization header and a bad body give 401 with both reasons, a bad body alone gives
// 400.
class Faults {
public:
    void add(std::string fault) { faults_.push_back(std::move(fault)); }
    void add_unauthorized(std::string fault)
    {
        unauthorized_ = true;
        add(std::move(fault));
    }

    Verdict verdict() const
    {
        // A default Verdict has status 0, which is what passed() tests for.
        if (faults_.empty())
            return {};
        std::string reason;
        for (const std::string& fault : faults_)
            reason += (reason.empty() ? "" : "; ") + fault;
        return {unauthorized_ ? 401 : 400, reason};
    }

private:
    std::vector<std::string> faults_;
    bool unauthorized_ = false;
};

// The views returned point into the header list, so they must not be kept longer than it.
std::vector<std::string_view> values_of(const HeaderList& headers, std::string_view name)
{
    std::vector<std::string_view> values;
    for (const auto& [header, value] : headers) {
        // A string_view need not end in a null character, so strncasecmp() is told how far to
        // read. The length test keeps Content-Type-Options from matching Content-Type on its first
        // 12 characters.
        if (header.size() == name.size() && strncasecmp(header.data(), name.data(), name.size()) == 0)
            values.push_back(value);
    }
    return values;
}

// The single value of header `name`, or nullopt after naming the fault.
std::optional<std::string_view> single_value(const HeaderList& headers, std::string_view name,
                                             const std::function<void(std::string)>& report)
{
    const std::vector<std::string_view> values = values_of(headers, name);
    if (values.empty()) {
        report("missing " + std::string(name) + " header");
        return std::nullopt;
    }
    // A repeated header is a fault even when both values agree.
    if (values.size() > 1) {
        report(std::string(name) + " header given " + std::to_string(values.size()) + " times");
        return std::nullopt;
    }
    return values.front();
}

// When the header is missing or repeated, single_value() has already reported it and the
// comparison is skipped, so one header yields one fault.
void expect_exact(const HeaderList& headers, std::string_view name, std::string_view expected, Faults& faults)
{
    const auto value = single_value(headers, name, [&](std::string fault) { faults.add(std::move(fault)); });
    if (value && *value != expected)
        faults.add(std::string(name) + " is '" + std::string(*value) + "', expected '" + std::string(expected) + "'");
}

// A missing header, a repeated one and a wrong value all go through add_unauthorized(), so each of
// them leads to 401 rather than 400.
void check_authorization(const HeaderList& headers, const CloudIdentity& identity, Faults& faults)
{
    const auto report = [&](std::string fault) { faults.add_unauthorized(std::move(fault)); };
    const auto value = single_value(headers, "Authorization", report);
    if (value && *value != expected_authorization(identity.token))
        report("Authorization does not carry the expected token in the form "
               "'OAUTH oauth_token=<token>,oauth_version=2.0'");
}

void check_common_headers(const HeaderList& headers, const CloudIdentity& identity, Faults& faults)
{
    check_authorization(headers, identity, faults);
    expect_exact(headers, "Orvane-Client-Id", identity.client_id, faults);
    expect_exact(headers, "Orvane-Client-Revision", kClientRevision, faults);
    const auto report = [&](std::string fault) { faults.add(std::move(fault)); };
    const auto request_id = single_value(headers, "X-Orvane-Request-Id", report);
    if (request_id && !is_request_id(*request_id))
        report("X-Orvane-Request-Id is '" + std::string(*request_id) +
               "', expected a version 4 UUID in lower-case hyphenated form");
}

void check_upload_headers(const HeaderList& headers, Faults& faults)
{
    expect_exact(headers, "Content-Type", "application/json", faults);
    expect_exact(headers, "Orvane-Action-Source", kActionSource, faults);
    const auto report = [&](std::string fault) { faults.add(std::move(fault)); };
    const auto agent = single_value(headers, "User-Agent", report);
    // Only the beginning is fixed; whatever follows the prefix is accepted.
    if (agent && !agent->starts_with(kUserAgentPrefix))
        report("User-Agent is '" + std::string(*agent) + "', expected one beginning with '" + kUserAgentPrefix + "'");
}

// The body as JSON, or nullopt after naming the fault.
std::optional<Json> parse_body(std::string_view body, Faults& faults)
{
    // The throwing form of parse() is used because its exception carries the byte position that
    // the fault names.
    try {
        return Json::parse(body);
    } catch (const Json::parse_error& error) {
        faults.add("body is not JSON (error at byte " + std::to_string(error.byte) + ")");
        return std::nullopt;
    }
}

// An empty array passes, and what the objects contain is not judged. Elements are numbered from 0
// in the faults.
void check_local_events_body(std::string_view body, Faults& faults)
{
    const auto json = parse_body(body, faults);
    if (!json)
        return;
    if (!json->is_array()) {
        faults.add(std::string("body is a JSON ") + json->type_name() + ", expected an array of objects");
        return;
    }
    for (size_t i = 0; i < json->size(); ++i) {
        if (!(*json)[i].is_object())
            faults.add("element " + std::to_string(i) + " of the body is a JSON " + (*json)[i].type_name() +
                       ", expected an object");
    }
}

bool is_report_time(const std::string& text)
{
    // Tests the form alone, not whether the numbers make a real date. regex_match() demands that
    // the whole text fits, and the static pattern is compiled once.
    static const std::regex form("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z");
    return std::regex_match(text, form);
}

// A device events report: {"product":"HVX","events":[...]}, each event
// {"module":text,"event":text,"properties":{text:text,...},"event_datetime":
// "2021-03-04T05:06:07Z"}, keys in that order, properties in key order.
void check_device_events_body(std::string_view body, Faults& faults)
{
    using Ordered = nlohmann::ordered_json;
    // Plain Json keeps an object's keys sorted by name, which would hide the order in which the
    // sender wrote them. The ordered type keeps that order for the tests below.
    Ordered json;
    try {
        json = Ordered::parse(body);
    } catch (const Ordered::parse_error& error) {
        faults.add("body is not JSON (error at byte " + std::to_string(error.byte) + ")");
        return;
    }
    const auto keys_of = [](const Ordered& object) {
        std::vector<std::string> keys;
        for (const auto& item : object.items())
            keys.push_back(item.key());
        return keys;
    };
    // Comparing the whole key list settles three things at once: both keys are there, no other is,
    // and they stand in this order. An object with "events" first is refused just like one with a
    // third key.
    if (!json.is_object() || keys_of(json) != std::vector<std::string>{"product", "events"}) {
        faults.add("body is not an object of \"product\" and \"events\", in that order");
        return;
    }
    if (json["product"] != "HVX")
        faults.add("\"product\" is " + json["product"].dump() + ", expected \"HVX\"");
    if (!json["events"].is_array()) {
        faults.add("\"events\" is not an array");
        return;
    }
    const std::vector<std::string> event_keys{"module", "event", "properties", "event_datetime"};
    for (size_t i = 0; i < json["events"].size(); ++i) {
        const Ordered& e = json["events"][i];
        const std::string where = "event " + std::to_string(i);
        // This test must come before the fields are read: operator[] on a const object cannot
        // insert a missing key, and asking for one is undefined behaviour. A malformed event is
        // skipped, and the events after it are still checked.
        if (!e.is_object() || keys_of(e) != event_keys) {
            faults.add(where + " is not an object of module, event, properties and event_datetime, in that order");
            continue;
        }
        if (!e["module"].is_string() || !e["event"].is_string())
            faults.add(where + " has a module or event that is not a text");
        if (!e["event_datetime"].is_string() || !is_report_time(e["event_datetime"].get<std::string>()))
            faults.add(where + " has event_datetime " + e["event_datetime"].dump() +
                       ", expected a UTC time as 2021-03-04T05:06:07Z");
        const Ordered& properties = e["properties"];
        if (!properties.is_object()) {
            faults.add(where + " has properties that are not an object");
            continue;
        }
        // Strings compare by character code, so "B" comes before "a". An object with no property
        // or just one is in order.
        const std::vector<std::string> keys = keys_of(properties);
        if (!std::is_sorted(keys.begin(), keys.end()))
            faults.add(where + " has properties out of key order");
        for (const auto& item : properties.items())
            if (!item.value().is_string())
                faults.add(where + " has the property " + item.key() + " that is not a text");
    }
}

// Written out because isxdigit() would also accept upper-case digits.
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

// The method is part of the match: a known path with the wrong method gives nullopt, just as an
// unknown path does.
std::optional<EndpointMatch> match_endpoint(std::string_view method, std::string_view path)
{
    if (method == "GET" && path.ends_with(kSettingsSuffix))
        return EndpointMatch{Endpoint::kSettings, ""};
    if (method != "POST")
        return std::nullopt;
    if (path.ends_with(kLocalEventsSuffix))
        return EndpointMatch{Endpoint::kLocalEvents, ""};
    if (!path.ends_with(kDeviceSuffix))
        return std::nullopt;
    // For "/base/rest/public/1.0/device/abc/events" this leaves
    // "/base/rest/public/1.0/device/abc". The last slash then splits off the id "abc", and the
    // part up to and including that slash must end with kDevicePrefix. An id therefore cannot
    // contain a slash, and ".../device//events" is no match because nothing follows the last
    // slash.
    path.remove_suffix(kDeviceSuffix.size());
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos || slash + 1 == path.size())
        return std::nullopt;
    const std::string_view device_id = path.substr(slash + 1);
    if (!path.substr(0, slash + 1).ends_with(kDevicePrefix))
        return std::nullopt;
    return EndpointMatch{Endpoint::kDeviceEvents, std::string(device_id)};
}

std::string expected_authorization(const std::string& token)
{
    return "OAUTH oauth_token=" + token + ",oauth_version=2.0";
}

bool is_request_id(std::string_view text)
{
    if (text.size() != 36)
        return false;
    // The groups have 8, 4, 4, 4 and 12 digits, which puts the hyphens at 8, 13, 18 and 23. The
    // version digit opens the third group at 14, and the variant digit opens the fourth at 19.
    for (size_t i = 0; i < text.size(); ++i) {
        const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen_place ? text[i] != '-' : !is_lower_hex(text[i]))
            return false;
    }
    // The variant's two highest bits must be 1 and 0, which leaves binary 1000 to 1011, the digits
    // 8, 9, a and b.
    const char variant = text[19];
    return text[14] == '4' && (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

Verdict check_request(const CloudIdentity& identity, const EndpointMatch& match, const HeaderList& headers,
                      std::string_view body)
{
    Faults faults;
    check_common_headers(headers, identity, faults);
    switch (match.endpoint) {
    case Endpoint::kSettings:
        // match_endpoint() gives this endpoint for GET alone, so neither the upload headers nor a
        // body is asked for.
        break;
    case Endpoint::kLocalEvents:
        check_upload_headers(headers, faults);
        check_local_events_body(body, faults);
        break;
    case Endpoint::kDeviceEvents:
        check_upload_headers(headers, faults);
        // An id that differs from the client id counts as a plain fault, giving 400 if the
        // authorization is right, and the body is still checked.
        if (match.device_id != identity.client_id)
            faults.add("device id '" + match.device_id + "' in the path is not the client id '" + identity.client_id +
                       "'");
        check_device_events_body(body, faults);
        break;
    }
    return faults.verdict();
}

}  // namespace orvane::standin
