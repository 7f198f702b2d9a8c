// The switch to root and back, as a scope guard for C++ callers.
//
// A Samba worker runs as the SMB user with root as its saved user id, so it
// can take root's real and effective ids for a privileged step and give them
// back afterwards. The guard switches on construction and back on
// destruction, on every path out of the scope, and frees its context.
#pragma once

#include "orvane/orvane_utils.h"

namespace orvane {

class RootPrivilege {
public:
    RootPrivilege() noexcept;
    ~RootPrivilege();
    RootPrivilege(const RootPrivilege&) = delete;
    RootPrivilege& operator=(const RootPrivilege&) = delete;

    // False when the switch failed; the ids are then unchanged and the
    // caller must refuse the privileged work.
    explicit operator bool() const noexcept { return switched_; }

private:
    ov_perm_ctx_t* ctx_ = nullptr;
    bool switched_ = false;
};

}  // namespace orvane
