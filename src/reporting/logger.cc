/*
 * Formats log records as single lines of key=value text and sets up the agent log to use that
 * format. init_log passes log_line to the shared log as its formatter, together with the file
 * rules and the threshold. For each record log_line asks needs_quoting whether the message can
 * stand bare, and if not, quoted escapes it with the help of utf8_sequence. Line feeds in a
 * message are escaped on that path, so one record stays one line.
 */
#include "reporting/logger.h"

#include <cstdio>
#include <ctime>

#include "cloud/log_setup.h"
#include "common/fixed_paths.h"

namespace orvane::reporting {
namespace {

const char* lower_level_name(agent::Level level)
{
    switch (level) {
    case agent::Level::trace: return "trace";
    case agent::Level::debug: return "debug";
    case agent::Level::info: return "info";
    case agent::Level::warning: return "warning";
    case agent::Level::error: return "error";
    case agent::Level::fatal: return "fatal";
    case agent::Level::panic: return "panic";
    }
    return "unknown";
}

// Non-ASCII bytes fall outside these ranges and force quotes. "Stopped." stays bare, "Sent events:
// 100" is quoted for its spaces and colon, and an empty message stays bare, leaving nothing after
// msg=.
bool needs_quoting(const std::string& text)
{
    for (const char c : text) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
        if (!plain)
            return true;
    }
    return false;
}

// Length of the valid UTF-8 sequence at text[i] and its code point, or 0.
size_t utf8_sequence(const std::string& text, size_t i, char32_t& code)
{
    // char may be signed, so without the cast a byte such as 0xe2 could compare as negative.
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    size_t length;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        code = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        code = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        code = lead & 0x07;
    } else {
        // Lead bytes 0x80 to 0xc1 and 0xf5 upwards cannot start a valid sequence.
        return 0;
    }
    // The text ends inside the sequence; this check also keeps the loop below within bounds.
    if (i + length > text.size())
        return 0;
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xc0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: e2 82 ac goes from 0x2 to 0x82 to 0x20ac.
        code = (code << 6) | (byte(i + k) & 0x3f);
    }
    // Indexed by length, the smallest code point that needs that many bytes. It rejects overlong
    // forms such as e0 80 80, which decodes to 0, below 0x800.
    const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
        return 0;
    return length;
}

// The text in double quotes: quotes and backslashes escaped, control
// characters and bytes that are not UTF-8 written as escapes, printable
// characters as they are.
std::string quoted(const std::string& text)
{
    std::string out = "\"";
    char hex[16];
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\v': out += "\\v"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    std::snprintf(hex, sizeof hex, "\\x%02x", c);
                    out += hex;
                } else {
                    out += static_cast<char>(c);
                }
            }
            ++i;
            continue;
        }
        char32_t code = 0;
        const size_t length = utf8_sequence(text, i, code);
        // Only the one bad byte is escaped, so decoding resumes at the very next byte and valid
        // text after it is kept.
        if (length == 0) {
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
            ++i;
            continue;
        }
        // Invisible characters and line separators are escaped. The code is at least 0x80 here, so
        // the first test picks 0x80 to 0x9f, and four hex digits are enough for all of these.
        if (code <= 0x9f || code == 0xad || code == 0x2028 || code == 0x2029 || code == 0xfeff) {
            std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned>(code));
            out += hex;
        } else {
            out.append(text, i, length);
        }
        i += length;
    }
    return out + "\"";
}

}  // namespace

agent::Level threshold_of(const std::string& level)
{
    if (level == "Info")
        return agent::Level::info;
    if (level == "Debug")
        return agent::Level::debug;
    return agent::Level::warning;  // "Warn", and every text not known here
}

std::string log_line(agent::Level level, const std::string& message, std::chrono::system_clock::time_point when)
{
    const std::time_t secs = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&secs, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    return std::string("time=\"") + stamp + "\" level=" + lower_level_name(level) +
           " msg=" + (needs_quoting(message) ? quoted(message) : message) + "\n";
}

void init_log(const std::string& level)
{
    const std::string path = paths::fixed(paths::Fixed::reporting_log);
    const size_t slash = path.rfind('/');
    // Only the folder comes from the fixed path; the file name is given here in two parts, so a
    // change of name in the path alone has no effect on it.
    cloud::LogFile file{path.substr(0, slash), "orvane_reporting", ".log", {}};
    file.rules.keep = 3;
    file.rules.max_age = std::chrono::hours(30 * 24);
    cloud::install_agent_log(log_line, file, threshold_of(level));
}

}  // namespace orvane::reporting
