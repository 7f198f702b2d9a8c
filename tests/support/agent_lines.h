// Collects what the agents log through their facade for the life of a
// test (every level), and puts the default sink back afterwards.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cloud/agent_log.h"

namespace orvane::test {

class AgentLines {
public:
    AgentLines()
    {
        agent::set_sink(
            [this](agent::Level level, const std::string& line) {
                std::lock_guard lock(mutex_);
                lines_.push_back({level, line});
            },
            agent::Level::trace);
    }
    ~AgentLines() { agent::set_sink({}, agent::Level::info); }
    AgentLines(const AgentLines&) = delete;
    AgentLines& operator=(const AgentLines&) = delete;

    bool has(const std::string& text) const
    {
        std::lock_guard lock(mutex_);
        for (const auto& [level, line] : lines_)
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }
    // Lines at `level` that begin with `prefix`.
    size_t count(agent::Level level, const std::string& prefix) const
    {
        std::lock_guard lock(mutex_);
        size_t n = 0;
        for (const auto& [l, line] : lines_)
            n += l == level && line.rfind(prefix, 0) == 0;
        return n;
    }
    // Every line with its level's name, for failure messages.
    std::string text() const
    {
        std::lock_guard lock(mutex_);
        std::string out;
        for (const auto& [level, line] : lines_)
            out += std::string(agent::level_name(level)) + " " + line + "\n";
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<agent::Level, std::string>> lines_;
};

}  // namespace orvane::test
