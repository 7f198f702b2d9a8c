/*
 * Formats each log line once and hands it to the first taker: the capture function, then the open
 * log file, then the system log. The level is tested by the macros of the header, so emit and
 * emit_routine write whatever reaches them and settle just the priority. Level and sink are
 * atomics, but the capture and the log file are plain globals without a lock: set them before
 * other threads log.
 */
#include "common/log.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace orvane::log {

namespace detail {
std::atomic<int> g_level{0};
std::atomic<Sink> g_sink{Sink::library};
}  // namespace detail

namespace {

using detail::g_level;
using detail::g_sink;
Capture g_capture;
// Stays -1 when the open fails, which sends the lines to the system log.
int g_log_file = -1;  // ORVANE_LOG_FILE of a program sink
std::string g_log_path;  // the file g_log_file is open on

std::string_view base_name(const char* path)
{
    std::string_view p(path);
    auto slash = p.rfind('/');
    return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

}  // namespace

void use_sink(Sink sink, const char* ident, int facility)
{
    g_sink.store(sink, std::memory_order_relaxed);
    if (sink == Sink::program && ident != nullptr) {
        // openlog may keep the pointer instead of copying the text, so `ident` must stay valid as
        // long as the process logs.
        openlog(ident, LOG_PID, facility);
        // A process that is given another file (a test's next sandbox)
        // follows it.
        const char* file = std::getenv("ORVANE_LOG_FILE");
        // The same name again keeps the open descriptor; after a failed open the next call tries
        // again.
        if (file != nullptr && *file != '\0' && (g_log_file < 0 || g_log_path != file)) {
            if (g_log_file >= 0)
                close(g_log_file);
            g_log_file = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            g_log_path = file;
        }
    }
}

void set_debug_level(int level) { g_level.store(level, std::memory_order_relaxed); }

int debug_level() { return g_level.load(std::memory_order_relaxed); }

namespace {

void emit_text(int priority, const char* file, int line, const char* func, const char* fmt, va_list ap)
{
    char text[2048];
    int prefix = std::snprintf(text, sizeof text, "%.*s:%d(%s) ", static_cast<int>(base_name(file).size()),
                               base_name(file).data(), line, func);
    if (prefix < 0)
        return;
    // snprintf returns the length it wanted, so a prefix of 2048 or more has already filled the
    // buffer, and the subtraction below would wrap.
    if (static_cast<size_t>(prefix) < sizeof text)
        std::vsnprintf(text + prefix, sizeof text - prefix, fmt, ap);

    if (g_capture) {
        g_capture(priority, text);
        return;
    }
    if (g_log_file >= 0) {
        // One write per line, so that the lines of several processes never mix.
        char out[sizeof text + 64];
        const int n = std::snprintf(out, sizeof out, "%d %s %s\n", static_cast<int>(getpid()),
                                    priority == LOG_ERR ? "err" : "info", text);
        // `n` can exceed what fits, hence the cap, which also leaves out the terminating null. The
        // 64 spare bytes hold the process id, the tag and the newline, so even a full
        // 2047-character text keeps its line end.
        if (n > 0)
            (void)!write(g_log_file, out, std::min(static_cast<size_t>(n), sizeof out - 1));
        return;
    }
    // The text goes in as an argument because it may itself contain percent signs.
    syslog(priority, "%s", text);
}

}  // namespace

void emit(int level, const char* file, int line, const char* func, const char* fmt, ...)
{
    const bool program = g_sink.load(std::memory_order_relaxed) == Sink::program;
    va_list ap;
    va_start(ap, fmt);
    // In the library sink even level 0 goes out at LOG_INFO.
    emit_text(program && level <= 0 ? LOG_ERR : LOG_INFO, file, line, func, fmt, ap);
    va_end(ap);
}

void emit_routine(const char* file, int line, const char* func, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    emit_text(LOG_INFO, file, line, func, fmt, ap);
    va_end(ap);
}

void set_capture(Capture capture) { g_capture = std::move(capture); }

}  // namespace orvane::log
