// Runs the fixed command texts the agent needs (login records, the boot
// partition, the NTP state, the OS and package versions) through bash,
// found on PATH, and returns what they print on standard output. Their
// standard error is discarded. A command that exits with a status other
// than 0 fails ("exit status 1"); one that runs longer than its time-out is
// killed with its process group and fails too.
#pragma once

#include <chrono>
#include <string>

#include "cloud/result.h"

namespace orvane::reporting {

inline constexpr std::chrono::seconds kCommandTimeout{60};

cloud::Result<std::string> run_bash(const std::string& command, std::chrono::seconds timeout = kCommandTimeout);

// Text without the white space around it.
std::string trim_space(const std::string& text);

}  // namespace orvane::reporting
