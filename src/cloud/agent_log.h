// The agents' logging facade. Code shared by both agents logs through it;
// each agent installs the sink that writes its own line format (the
// forwarder's "time LEVEL<tab>message" lines, the reporting agent's
// key=value lines) to standard output and its rotating file. Without a
// sink, lines go to standard error.
#pragma once

#include <functional>
#include <string>

namespace orvane::agent {

enum class Level { trace, debug, info, warning, error, fatal, panic };

using Sink = std::function<void(Level, const std::string&)>;

// Installs the sink and the lowest level it writes.
void set_sink(Sink sink, Level threshold);
void set_threshold(Level threshold);
bool enabled(Level level);
// "TRACE", "DEBUG", "INFO", "WARNING", "ERROR", "FATAL", "PANIC".
const char* level_name(Level level);
void log(Level level, const std::string& message);

inline void trace(const std::string& m) { log(Level::trace, m); }
inline void debug(const std::string& m) { log(Level::debug, m); }
inline void info(const std::string& m) { log(Level::info, m); }
inline void warning(const std::string& m) { log(Level::warning, m); }
inline void error(const std::string& m) { log(Level::error, m); }

// printf-style composition, for messages the agents define with a format.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace orvane::agent
