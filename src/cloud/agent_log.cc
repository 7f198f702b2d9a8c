/*
 * Drops messages below a threshold and passes the others to one process-wide sink, or to standard
 * error. The threshold is atomic, so enabled() needs no lock; g_mutex guards the sink and stays
 * held while it runs, which keeps lines whole. A sink must therefore not log or replace itself, as
 * the mutex is not recursive.
 */
#include "cloud/agent_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace orvane::agent {
namespace {

std::mutex g_mutex;
Sink g_sink;
std::atomic<int> g_threshold{static_cast<int>(Level::info)};

}  // namespace

const char* level_name(Level level)
{
    switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warning: return "WARNING";
    case Level::error: return "ERROR";
    case Level::fatal: return "FATAL";
    case Level::panic: return "PANIC";
    }
    return "UNKNOWN";
}

void set_sink(Sink sink, Level threshold)
{
    std::lock_guard lock(g_mutex);
    g_sink = std::move(sink);
    g_threshold = static_cast<int>(threshold);
}

void set_threshold(Level threshold) { g_threshold = static_cast<int>(threshold); }

bool enabled(Level level) { return static_cast<int>(level) >= g_threshold.load(); }

void log(Level level, const std::string& message)
{
    if (!enabled(level))
        return;
    std::lock_guard lock(g_mutex);
    if (g_sink)
        g_sink(level, message);
    else
        std::fprintf(stderr, "%s\t%s\n", level_name(level), message.c_str());
}

std::string format(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    va_list copy;
    va_copy(copy, ap);
    // The first pass only measures and uses up its argument list, hence the copy. A result of
    // "size 12" gives n = 7; the second pass writes 8 bytes, the last being the string's own
    // terminator. A format error gives an empty string.
    const int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0)
        std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
    va_end(ap);
    return out;
}

}  // namespace orvane::agent
