// The switch to root and back: the one way the library takes root, and the
// one way it takes a user's identity for a step (AsUser).
//
// A Samba worker runs as the SMB user with root as its saved user id, so it
// can take root's real and effective user ids for a privileged step and give
// them back afterwards, on the calling thread only (Samba's helper threads
// keep their own credentials). Only the user ids change: root's user id
// passes every permission check, and files created as root keep the
// caller's primary group.
//
// A Root scope switches on construction and back on destruction, on every
// path out of the scope, with errno kept. It costs nothing when the thread
// already runs as root (a step nested in another's root section, or the
// daemon), and within a call that keeps its identity known (KnownIdentity)
// the ids are asked of the kernel once: a switch is then one system call and
// its return another. A pre-processing function that lets an operation go
// ahead hands its switch over to the caller (hand_over), who performs the
// operation as root and gives root back with orvane_vfs_unbecome_root.
#pragma once

#include <cerrno>

#include "identity/as_user_then_root.h"
#include "identity/thread_ids.h"
#include "orvane/orvane_utils.h"

namespace orvane {

class Root {
public:
    Root() noexcept;
    ~Root() { release(); }
    Root(const Root&) = delete;
    Root& operator=(const Root&) = delete;

    // False when the switch failed; the ids are then unchanged and the
    // caller must refuse the privileged work.
    explicit operator bool() const noexcept { return ok_; }

    // Gives root back before the scope ends.
    void release() noexcept;

    // The context with which the caller gives root back, or null when
    // nothing was taken (the thread ran as root already). The scope no
    // longer gives root back itself. Null with root given back and errno
    // ENOMEM when the context cannot be allocated.
    ov_perm_ctx_t* hand_over() noexcept;

private:
    thread_ids::UserIds ids_{};
    bool switched_ = false;
    bool ok_ = false;
};

// The effective user id of `uid` for a step that must be judged or made as
// that user (the thread runs as root), and root's back at scope end. Only
// the effective id changes: root stays the real and saved id, so the way
// back needs no privilege.
class AsUser {
public:
    explicit AsUser(uid_t uid) noexcept : ok_(thread_ids::set_euid(uid) == 0) {}
    ~AsUser()
    {
        if (ok_) {
            const int saved = errno;
            (void)!thread_ids::set_euid(0);
            errno = saved;
        }
    }
    AsUser(const AsUser&) = delete;
    AsUser& operator=(const AsUser&) = delete;
    explicit operator bool() const noexcept { return ok_; }

private:
    bool ok_;
};

}  // namespace orvane
