// The forwarder's log: every line to standard output and to auditd.log in
// the log directory (rotated at 50 MB into gzip-compressed files, at most 3
// kept, none older than 28 days), as
//   2021-03-04 05:06:07,089 WARNING<tab>Access token missing, retrying
// with the local time in milliseconds and the level's name in capitals.
#pragma once

#include <chrono>
#include <string>

#include "cloud/agent_log.h"
#include "cloud/result.h"

namespace orvane::auditfwd {

// The threshold a configured level text gives ("Info", "Warn", "Debug",
// "Trace", matched exactly; anything else gives warning).
agent::Level threshold_of(const std::string& level);

// A log line, line feed included.
std::string log_line(agent::Level level, const std::string& message, std::chrono::system_clock::time_point when);

// Sets the level, the line format and both outputs; never fails.
cloud::Status init_log(const std::string& dir, const std::string& level);

}  // namespace orvane::auditfwd
