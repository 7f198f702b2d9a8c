// Collects the lines of the logging facade for the life of a test.
#pragma once

#include <string>
#include <vector>

#include "common/log.h"

namespace orvane::test {

struct LogLine {
    int priority;
    std::string text;
};

class LogCapture {
public:
    // The debug level is read before the body changes it. The sink in use is not remembered: the
    // destructor selects the library sink whatever was set before.
    explicit LogCapture(int level = 0, log::Sink sink = log::Sink::library)
        : saved_level_(log::debug_level())
    {
        log::use_sink(sink);
        log::set_debug_level(level);
        // The callback holds `this`, so the destructor must remove it before `lines` goes away.
        // The text is copied out of the view.
        log::set_capture([this](int priority, std::string_view line) { lines.push_back({priority, std::string(line)}); });
    }
    ~LogCapture()
    {
        log::set_capture({});
        log::set_debug_level(saved_level_);
        log::use_sink(log::Sink::library);
    }

    bool contains(const std::string& text) const
    {
        for (const LogLine& l : lines)
            if (l.text.find(text) != std::string::npos)
                return true;
        return false;
    }

    std::vector<LogLine> lines;

private:
    int saved_level_;
};

}  // namespace orvane::test
