// What every request of the agents to the cloud carries: the client
// revision and action source, a fresh version 4 request id, the token in an
// OAuth header, and a user agent built anew for each request from the
// installed package version, the language and the kernel's identification.
#pragma once

#include <string>
#include <string_view>

namespace orvane::cloud {

inline constexpr const char* kClientRevision = "ZLM/300000";
inline constexpr const char* kActionSource = "HVX";

// A random (version 4) UUID in its 36-character lower-case hyphenated form.
std::string new_request_id();

// "OAUTH oauth_token=<token>,oauth_version=2.0".
std::string authorization(const std::string& token);

// What log lines show of a header value that holds a token.
std::string masked(const std::string& value);

// "Orvane/<zlm version> (ZLM; 300000; <language>; <sysname>; <release>;
// <machine>)". A version or kernel identification that cannot be had is
// left empty, with a warning whose text begins with `version_warning` or
// `uname_warning` (each agent words them in its own way).
std::string user_agent(const std::string& version_warning = "Failed to get ZLM version. Error: ",
                       const std::string& uname_warning = "Failed to get uname data. Error: ");

// The language part of LANG (up to its first dot), or "Unknown".
std::string language();

// Text with NUL bytes removed from both ends.
std::string trim_nul(std::string_view text);
// A NUL-padded fixed-size field as text, NUL bytes removed from both ends.
inline std::string field_text(const char* field, size_t size) { return trim_nul({field, size}); }

}  // namespace orvane::cloud
