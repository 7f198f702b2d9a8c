// The logging facade of the C components (library, module helpers, daemon
// and tools).
//
// Each line carries a minimum debug level: 0 for errors, 2 for verdict
// explanations, 10 for traces. Two sinks share the same call sites:
//  - the library sink (default): system log at information priority, a line
//    is emitted only when the process's debug level reaches its level; -1
//    silences everything;
//  - the program sink (daemon and tools, chosen at start-up): errors always
//    go out at error priority, other lines at information priority when the
//    debug level reaches them.
// Every line starts with "file:line(function) ". The text is formatted only
// after the gate has passed, so a disabled trace costs one comparison.
#pragma once

#include <atomic>
#include <functional>
#include <string_view>

namespace orvane::log {

enum class Sink { library, program };

// Selects the sink for the whole process. The program sink also opens the
// system log under `ident` with the process id and `facility`; when
// ORVANE_LOG_FILE names a file, a program's lines go there instead (tests
// and the sandbox read them; children inherit it).
void use_sink(Sink sink, const char* ident = nullptr, int facility = 0);

void set_debug_level(int level);
int debug_level();

namespace detail {
extern std::atomic<int> g_level;
extern std::atomic<Sink> g_sink;
}  // namespace detail

// Inline: every trace of the busiest paths asks it.
inline bool enabled(int level)
{
    if (level <= 0 && detail::g_sink.load(std::memory_order_relaxed) == Sink::program)
        return true;
    return level <= detail::g_level.load(std::memory_order_relaxed);
}

void emit(int level, const char* file, int line, const char* func, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
// A routine line (a start, a stop, a load that went well): emitted whenever
// an error line would be, but at information priority, so that the error
// priority keeps to what went wrong.
void emit_routine(const char* file, int line, const char* func, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Tests route lines here instead of the system log; an empty function
// restores the system log. `priority` is the syslog priority the line would
// have had.
using Capture = std::function<void(int priority, std::string_view line)>;
void set_capture(Capture capture);

}  // namespace orvane::log

#define OV_LOG(level, ...)                                                              \
    do {                                                                                \
        if (::orvane::log::enabled(level))                                              \
            ::orvane::log::emit((level), __FILE__, __LINE__, __func__, __VA_ARGS__);    \
    } while (0)

#define OV_ERROR(...) OV_LOG(0, __VA_ARGS__)
#define OV_INFO(...)                                                                       \
    do {                                                                                   \
        if (::orvane::log::enabled(0))                                                     \
            ::orvane::log::emit_routine(__FILE__, __LINE__, __func__, __VA_ARGS__);        \
    } while (0)
#define OV_TRACE(...) OV_LOG(10, __VA_ARGS__)
