#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/log.h"
#include "orvane/orvane_utils.h"

// Writes until every byte is out. A write interrupted by a signal before it
// wrote anything is repeated: the daemon's interval timer must not turn a
// healthy disk into a failed flush.
extern "C" ORVANE_API ssize_t write_all(int fd, const void* buf, size_t len) noexcept
{
    if (len == 0)
        return 0;
    const char* p = static_cast<const char*>(buf);
    size_t left = len;
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            int err = errno;
            OV_ERROR("Failed to write to fd. nwritten=%d, nleft=%d, size=%d, errno=%d(%s)", static_cast<int>(n),
                     static_cast<int>(left), static_cast<int>(len), err, std::strerror(err));
            return -1;
        }
        p += n;
        left -= static_cast<size_t>(n);
        if (left > 0)
            OV_ERROR("will try to write rest of buffer. nwritten=%d, nleft=%d, size=%d, errno=%d(%s)",
                     static_cast<int>(n), static_cast<int>(left), static_cast<int>(len), errno,
                     std::strerror(errno));
    }
    return static_cast<ssize_t>(len);
}
