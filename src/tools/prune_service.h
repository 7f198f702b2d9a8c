// Calls to the appliance's local sync service: plain HTTP GET on the local
// machine, without parameters.
//
// The service listens on 127.0.0.1 port 8806; ORVANE_SYNC_PORT names
// another port (tests run a stand-in of the service on a port of their
// own). A call may take ORVANE_SYNC_TIMEOUT seconds (default 60) in all,
// and 10 of them (at most) to connect. Proxies named in the environment
// are never used: the service is on this machine. The answer's status code
// is not examined; only its body counts.
#pragma once

#include <string>
#include <string_view>

namespace orvane::prune {

// The body of the service's answer to `path` ("/get_sync_folders", ...).
// Throws Failure when the service cannot be reached, does not answer in
// time, or answers with more than a sane amount of data.
std::string call_sync_service(std::string_view path);

}  // namespace orvane::prune
