// What the cloud stand-in expects of the agents' requests: which endpoint a
// request is for, and whether its headers and body are as the cloud
// demands.
//
// The agents append the endpoint paths to a configured base URL, so an
// endpoint is recognised by the end of the path and anything may come
// before it. A request is checked completely and every fault is named, so
// one refused request tells a test all that is wrong with it. The checks
// are plain functions of the request; the service around them decides what
// to answer and what to record.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "standins/tapped_server.h"

namespace orvane::standin {

enum class Endpoint { kSettings, kLocalEvents, kDeviceEvents };

struct EndpointMatch {
    Endpoint endpoint;
    std::string device_id;  // of a device events path
};

// The endpoint `method` and `path` (decoded, without query) address.
std::optional<EndpointMatch> match_endpoint(std::string_view method, std::string_view path);

struct CloudIdentity {
    std::string token;
    std::string client_id;
};

inline constexpr const char* kClientRevision = "ZLM/300000";
inline constexpr const char* kActionSource = "HVX";
inline constexpr const char* kUserAgentPrefix = "Orvane/";

// "OAUTH oauth_token=<token>,oauth_version=2.0".
std::string expected_authorization(const std::string& token);

// True for a version 4 UUID in its 36-character lower-case hyphenated form.
bool is_request_id(std::string_view text);

struct Verdict {
    int status = 0;      // 0 when the request passes, else 401 or 400
    std::string reason;  // every fault found, separated by "; "

    bool passed() const { return status == 0; }
};

Verdict check_request(const CloudIdentity& identity, const EndpointMatch& match, const HeaderList& headers,
                      std::string_view body);

}  // namespace orvane::standin
