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
// One thread-local object, each function taking its address once: in a
// shared library every thread-local variable's address is a call into the
// dynamic loader, made again at each use the compiler cannot share.
struct Known {
    int depth = 0;
    bool valid = false;
    uid_t ruid = 0;
    uid_t euid = 0;
    uid_t suid = 0;
};
inline thread_local Known known;
}  // namespace detail

// One library call asks for the thread's user ids several times (each level
// of a verdict, each switch to root and back), and each question is a
// system call. Within a KnownIdentity scope the kernel is asked at the first
// question only and the answer is kept, the switches below keeping it
// current; nothing else changes the thread's identity while the library
// runs. Scopes nest; outside them every question goes to the kernel.
class KnownIdentity {
public:
    KnownIdentity() noexcept : known_(&detail::known)
    {
        if (known_->depth++ == 0)
            known_->valid = false;
    }
    ~KnownIdentity() { --known_->depth; }
    KnownIdentity(const KnownIdentity&) = delete;
    KnownIdentity& operator=(const KnownIdentity&) = delete;

private:
    detail::Known* known_;  // the thread's, found once for both ends
};

struct UserIds {
    uid_t real, effective, saved;
};

// A KnownIdentity scope opened and closed by hand, for a C caller whose
// calls into the library it spans. With `seed`, the first question is
// answered from it instead of the kernel; the caller vouches for it.
inline void enter_known(const UserIds* seed) noexcept
{
    detail::Known& k = detail::known;
    if (k.depth++ != 0)
        return;
    k.valid = seed != nullptr;
    if (seed != nullptr) {
        k.ruid = seed->real;
        k.euid = seed->effective;
        k.suid = seed->saved;
    }
}
inline void leave_known() noexcept
{
    detail::Known& k = detail::known;
    if (k.depth > 0)
        --k.depth;
}

// The thread's real, effective and saved user ids; false when the kernel
// does not answer.
inline bool user_ids(UserIds& ids)
{
    detail::Known& k = detail::known;
    if (k.depth == 0 || !k.valid) {
        if (syscall(SYS_getresuid, &ids.real, &ids.effective, &ids.saved) != 0)
            return false;
        if (k.depth == 0)
            return true;
        k.ruid = ids.real;
        k.euid = ids.effective;
        k.suid = ids.saved;
        k.valid = true;
        return true;
    }
    ids = {k.ruid, k.euid, k.suid};
    return true;
}

inline uid_t effective_uid()
{
    if (detail::known.depth == 0)
        return static_cast<uid_t>(syscall(SYS_geteuid));
    UserIds ids{};
    return user_ids(ids) ? ids.effective : static_cast<uid_t>(syscall(SYS_geteuid));
}

inline int set_resuid(uid_t real, uid_t effective, uid_t saved)
{
    constexpr uid_t kKeep = static_cast<uid_t>(-1);
    if (syscall(SYS_setresuid, real, effective, saved) != 0)
        return -1;
    if (detail::Known& k = detail::known; k.valid) {
        if (real != kKeep)
            k.ruid = real;
        if (effective != kKeep)
            k.euid = effective;
        if (saved != kKeep)
            k.suid = saved;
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
