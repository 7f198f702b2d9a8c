// The reporting agent's log: every line to standard output and to
// /var/log/orvane_reporting.log (rotated before it would pass 50 MB into
// gzip-compressed files, at most 3 kept, none older than 30 days), as
//   time="2021-03-04 05:06:07" level=info msg="Sent events: 100"
// with the local time, the lower-case level name, and the message quoted
// (with escapes) unless it is made only of letters, digits and . - _ / @ ^ +.
#pragma once

#include <chrono>
#include <string>

#include "cloud/agent_log.h"

namespace orvane::reporting {

// The threshold of a configured level text: "Info", "Warn" and "Debug",
// matched exactly; anything else gives warning.
agent::Level threshold_of(const std::string& level);

// A log line, line feed included.
std::string log_line(agent::Level level, const std::string& message, std::chrono::system_clock::time_point when);

// Sets the threshold, the format and both outputs; may be called again.
void init_log(const std::string& level);

}  // namespace orvane::reporting
