#include "common/rename_noreplace.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

namespace orvane {

int rename_noreplace(const char* from, const char* to) noexcept
{
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    // No RENAME_NOREPLACE here (some network and cluster file systems).
    if (link(from, to) != 0)
        return -1;
    unlink(from);
    return 0;
}

}  // namespace orvane
