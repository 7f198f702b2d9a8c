// JSON text as the agent writes it everywhere (stored properties, the
// report body): compact, keys in the order the value holds them, bytes that
// are not UTF-8 replaced by U+FFFD, and <, >, &, U+2028 and U+2029 written
// as \u escapes so that the text is safe inside HTML and JavaScript.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace orvane::reporting {

template <typename Json>
std::string json_text(const Json& value)
{
    const std::string plain = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string out;
    out.reserve(plain.size());
    for (size_t i = 0; i < plain.size(); ++i) {
        const char c = plain[i];
        if (c == '<')
            out += "\\u003c";
        else if (c == '>')
            out += "\\u003e";
        else if (c == '&')
            out += "\\u0026";
        else if (c == '\xe2' && i + 2 < plain.size() && plain[i + 1] == '\x80' &&
                 (plain[i + 2] == '\xa8' || plain[i + 2] == '\xa9')) {
            out += plain[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else
            out += c;
    }
    return out;
}

}  // namespace orvane::reporting
