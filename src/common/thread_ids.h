// Identity changes of the calling thread only.
//
// Samba changes a worker's identity per thread (its helper threads keep
// their own credentials), so the library does the same with the raw system
// calls: glibc's set*id functions would change every thread of the process,
// stopping each of them to do it, and overwrite the credentials Samba's
// threads hold. In a single-threaded program both behave the same.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace orvane::thread_ids {

inline int set_resuid(uid_t real, uid_t effective, uid_t saved)
{
    return syscall(SYS_setresuid, real, effective, saved) == 0 ? 0 : -1;
}

inline int set_resgid(gid_t real, gid_t effective, gid_t saved)
{
    return syscall(SYS_setresgid, real, effective, saved) == 0 ? 0 : -1;
}

inline int set_euid(uid_t effective) { return set_resuid(static_cast<uid_t>(-1), effective, static_cast<uid_t>(-1)); }
inline int set_egid(gid_t effective) { return set_resgid(static_cast<gid_t>(-1), effective, static_cast<gid_t>(-1)); }

}  // namespace orvane::thread_ids
