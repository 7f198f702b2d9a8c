// HTTPS requests of the agents, through libcurl with its default transport
// (proxies from the environment, the system's CA store). Every request has
// a time-out for connecting and one for the whole exchange; a time-out is a
// failed request like any other transport failure. ORVANE_CA_BUNDLE names a
// CA bundle to trust instead of the system's (tests and the sandbox use the
// local stand-in's certificate), and ORVANE_HTTP_TIMEOUT (seconds) shortens
// the time-out of a whole exchange for tests.
//
// Headers go out in the order given, after the ones libcurl adds itself
// (Host, Accept, and Content-Length for a body); no user agent is sent
// unless the caller gives one.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "cloud/result.h"

namespace orvane::cloud {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::string body;
};

struct HttpResponse {
    long status = 0;
    std::string status_text;  // "200 OK"
    Headers headers;
    std::string body;
};

struct HttpTimeouts {
    std::chrono::seconds connect{30};
    std::chrono::seconds total{120};
};

Result<HttpResponse> http_send(const HttpRequest& request, const HttpTimeouts& timeouts = {});

// Headers as log lines show them: "map[Name:[value] ...]" in their order,
// with the Authorization value masked.
std::string headers_for_log(const Headers& headers);

}  // namespace orvane::cloud
