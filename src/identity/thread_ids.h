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

namespace detail {
inline thread_local int known_depth = 0;
inline thread_local bool known_valid = false;
inline thread_local uid_t known_ruid = 0;
inline thread_local uid_t known_euid = 0;
inline thread_local uid_t known_suid = 0;
}  // namespace detail

// One library call asks for the thread's user ids several times (each level
// of a verdict, each switch to root and back), and each question is a
// system call. Within a KnownIdentity scope the kernel is asked at the first
// question only and the answer is kept, the switches below keeping it
// current; nothing else changes the thread's identity while the library
// runs. Scopes nest; outside them every question goes to the kernel.
class KnownIdentity {
public:
    KnownIdentity() noexcept
    {
        if (detail::known_depth++ == 0)
            detail::known_valid = false;
    }
    ~KnownIdentity() { --detail::known_depth; }
    KnownIdentity(const KnownIdentity&) = delete;
    KnownIdentity& operator=(const KnownIdentity&) = delete;
};

struct UserIds {
    uid_t real, effective, saved;
};

// A KnownIdentity scope opened and closed by hand, for a C caller whose
// calls into the library it spans. With `seed`, the first question is
// answered from it instead of the kernel; the caller vouches for it.
inline void enter_known(const UserIds* seed) noexcept
{
    if (detail::known_depth++ != 0)
        return;
    detail::known_valid = seed != nullptr;
    if (seed != nullptr) {
        detail::known_ruid = seed->real;
        detail::known_euid = seed->effective;
        detail::known_suid = seed->saved;
    }
}
inline void leave_known() noexcept
{
    if (detail::known_depth > 0)
        --detail::known_depth;
}

// The thread's real, effective and saved user ids; false when the kernel
// does not answer.
inline bool user_ids(UserIds& ids)
{
    if (detail::known_depth == 0 || !detail::known_valid) {
        if (syscall(SYS_getresuid, &ids.real, &ids.effective, &ids.saved) != 0)
            return false;
        if (detail::known_depth == 0)
            return true;
        detail::known_ruid = ids.real;
        detail::known_euid = ids.effective;
        detail::known_suid = ids.saved;
        detail::known_valid = true;
        return true;
    }
    ids = {detail::known_ruid, detail::known_euid, detail::known_suid};
    return true;
}

inline uid_t effective_uid()
{
    if (detail::known_depth == 0)
        return static_cast<uid_t>(syscall(SYS_geteuid));
    UserIds ids{};
    return user_ids(ids) ? ids.effective : static_cast<uid_t>(syscall(SYS_geteuid));
}

inline int set_resuid(uid_t real, uid_t effective, uid_t saved)
{
    constexpr uid_t kKeep = static_cast<uid_t>(-1);
    if (syscall(SYS_setresuid, real, effective, saved) != 0)
        return -1;
    if (detail::known_valid) {
        if (real != kKeep)
            detail::known_ruid = real;
        if (effective != kKeep)
            detail::known_euid = effective;
        if (saved != kKeep)
            detail::known_suid = saved;
    }
    return 0;
}

inline int set_resgid(gid_t real, gid_t effective, gid_t saved)
{
    return syscall(SYS_setresgid, real, effective, saved) == 0 ? 0 : -1;
}

inline int set_euid(uid_t effective) { return set_resuid(static_cast<uid_t>(-1), effective, static_cast<uid_t>(-1)); }
inline int set_egid(gid_t effective) { return set_resgid(static_cast<gid_t>(-1), effective, static_cast<gid_t>(-1)); }

}  // namespace orvane::thread_ids
