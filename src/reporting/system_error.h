// System errors as the agent's messages print them: the C library's text
// with its first letter in lower case ("no such file or directory").
#pragma once

#include <cctype>
#include <cstring>
#include <string>

namespace orvane::reporting {

inline std::string errno_text(int error)
{
    std::string text = std::strerror(error);
    if (!text.empty())
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

}  // namespace orvane::reporting
