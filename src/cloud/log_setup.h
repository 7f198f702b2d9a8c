// Puts an agent's log in place: every line, in the agent's own format, to
// standard output and to its rotating file, flushed as it is written.
// Installing again replaces the outputs and the threshold.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "cloud/agent_log.h"
#include "cloud/rotating_log.h"

namespace orvane::cloud {

// One log line, line feed included.
using LineFormat =
    std::function<std::string(agent::Level, const std::string& message, std::chrono::system_clock::time_point)>;

struct LogFile {
    std::string dir, base, ext;  // <dir>/<base><ext>
    RotationRules rules;
};

void install_agent_log(LineFormat format, const LogFile& file, agent::Level threshold);

}  // namespace orvane::cloud
