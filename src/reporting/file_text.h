// Whole small files as text, with errors worded as the agent's messages
// print them ("open <path>: no such file or directory", "read <path>: is a
// directory").
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "cloud/result.h"
#include "reporting/system_error.h"

namespace orvane::reporting {

inline cloud::Result<std::string> read_file(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return cloud::Error{"open " + path + ": " + errno_text(errno)};
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            return cloud::Error{"read " + path + ": " + errno_text(error)};
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

}  // namespace orvane::reporting
