/*
 * Gives the shared agent log its line format and threshold. init_log passes log_line on as the
 * formatter, together with the level that threshold_of picks; main also calls log_line directly,
 * to print a config error before the log is set up.
 */
#include "auditfwd/logger.h"

#include <cstdio>
#include <ctime>

#include "cloud/log_setup.h"

namespace orvane::auditfwd {

agent::Level threshold_of(const std::string& level)
{
    if (level == "Info")
        return agent::Level::info;
    if (level == "Warn")
        return agent::Level::warning;
    if (level == "Debug")
        return agent::Level::debug;
    if (level == "Trace")
        return agent::Level::trace;
    return agent::Level::warning;
}

std::string log_line(agent::Level level, const std::string& message, std::chrono::system_clock::time_point when)
{
    const std::time_t secs = std::chrono::system_clock::to_time_t(when);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&secs, &local);
    char stamp[40];
    // strftime returns the length without the terminator, so the milliseconds overwrite it: 19
    // characters, then ",089", well within the 40 bytes.
    const size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::snprintf(stamp + n, sizeof stamp - n, ",%03d", static_cast<int>(ms));
    return std::string(stamp) + " " + agent::level_name(level) + "\t" + message + "\n";
}

cloud::Status init_log(const std::string& dir, const std::string& level)
{
    cloud::install_agent_log(log_line, {dir, "auditd", ".log", {}}, threshold_of(level));
    return cloud::done();
}

}  // namespace orvane::auditfwd
