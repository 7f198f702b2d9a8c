#include "auditfwd/logger.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <ctime>
#include <memory>

#include "cloud/rotating_log.h"

namespace orvane::auditfwd {
namespace {

// spdlog carries the level; the forwarder's own names and format are ours.
spdlog::level::level_enum to_spdlog(agent::Level level)
{
    switch (level) {
    case agent::Level::trace: return spdlog::level::trace;
    case agent::Level::debug: return spdlog::level::debug;
    case agent::Level::info: return spdlog::level::info;
    case agent::Level::warning: return spdlog::level::warn;
    case agent::Level::error: return spdlog::level::err;
    default: return spdlog::level::critical;
    }
}

agent::Level from_spdlog(spdlog::level::level_enum level)
{
    switch (level) {
    case spdlog::level::trace: return agent::Level::trace;
    case spdlog::level::debug: return agent::Level::debug;
    case spdlog::level::info: return agent::Level::info;
    case spdlog::level::warn: return agent::Level::warning;
    case spdlog::level::err: return agent::Level::error;
    default: return agent::Level::fatal;
    }
}

class LineFormatter final : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override
    {
        const std::string line = log_line(from_spdlog(msg.level), std::string(msg.payload.data(), msg.payload.size()),
                                          msg.time);
        dest.append(line.data(), line.data() + line.size());
    }
    std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

}  // namespace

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
    const size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::snprintf(stamp + n, sizeof stamp - n, ",%03d", static_cast<int>(ms));
    return std::string(stamp) + " " + agent::level_name(level) + "\t" + message + "\n";
}

cloud::Status init_log(const std::string& dir, const std::string& level)
{
    auto file = std::make_shared<cloud::RotatingGzipSink>(dir, "auditd", ".log");
    auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    auto logger = std::make_shared<spdlog::logger>("auditfwd", spdlog::sinks_init_list{out, file});
    logger->set_formatter(std::make_unique<LineFormatter>());
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace);
    agent::set_sink([logger](agent::Level l, const std::string& m) { logger->log(to_spdlog(l), "{}", m); },
                    threshold_of(level));
    return cloud::done();
}

}  // namespace orvane::auditfwd
