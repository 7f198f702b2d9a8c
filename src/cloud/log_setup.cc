/*
 * Connects the agents' log to spdlog. A message enters through the function given to
 * agent::set_sink, is logged with its level translated by to_spdlog, and reaches both outputs,
 * where LineFormatter translates the level back and lets the agent's own LineFormat build the
 * line. The two translations must therefore stay each other's inverse.
 */
#include "cloud/log_setup.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <memory>

namespace orvane::cloud {
namespace {

// spdlog carries the level; the names and the format are the agent's own.
spdlog::level::level_enum to_spdlog(agent::Level level)
{
    switch (level) {
    case agent::Level::trace: return spdlog::level::trace;
    case agent::Level::debug: return spdlog::level::debug;
    case agent::Level::info: return spdlog::level::info;
    case agent::Level::warning: return spdlog::level::warn;
    case agent::Level::error: return spdlog::level::err;
    // Fatal travels as critical, and from_spdlog's default turns it back into fatal.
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

// Adds nothing to what the LineFormat returns, not even a line feed.
class LineFormatter final : public spdlog::formatter {
public:
    explicit LineFormatter(LineFormat format) : format_(std::move(format)) {}

    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override
    {
        const std::string line =
            format_(from_spdlog(msg.level), std::string(msg.payload.data(), msg.payload.size()), msg.time);
        dest.append(line.data(), line.data() + line.size());
    }
    // spdlog gives each output a formatter of its own, cloned as needed, so the LineFormat must be
    // copyable.
    std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(format_); }

private:
    LineFormat format_;
};

}  // namespace

void install_agent_log(LineFormat format, const LogFile& file, agent::Level threshold)
{
    auto rotating = std::make_shared<RotatingGzipSink>(file.dir, file.base, file.ext, file.rules);
    auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    auto logger = std::make_shared<spdlog::logger>(file.base, spdlog::sinks_init_list{out, rotating});
    logger->set_formatter(std::make_unique<LineFormatter>(std::move(format)));
    // The logger passes every level; choosing by level is left to the threshold handed to
    // set_sink.
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace);
    // The function holds the logger, which keeps both outputs alive. The "{}" prints braces in a
    // message as they are.
    agent::set_sink([logger](agent::Level l, const std::string& m) { logger->log(to_spdlog(l), "{}", m); },
                    threshold);
}

}  // namespace orvane::cloud
