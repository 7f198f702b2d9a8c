// orvane_become_root and friends: the bracketed switch to root. Only the user
// ids change; group ids are recorded but never touched, so files created as
// root keep the caller's primary group.
#include "common/privilege.h"

#include <unistd.h>

#include <cstdlib>

#include "common/log.h"
#include "common/precondition.h"
#include "common/thread_ids.h"

extern "C" {

// Records the caller's ids in *ctx, then takes root. A null *ctx is allocated here and stays with
// the caller to free, even when a later step fails; a context passed in is reused and overwritten.
ORVANE_API int orvane_become_root(ov_perm_ctx_t** ctx) noexcept
{
    OV_PRECONDITION(ctx != nullptr);
    if (*ctx == nullptr) {
        *ctx = static_cast<ov_perm_ctx_t*>(std::calloc(1, sizeof(ov_perm_ctx_t)));
        if (*ctx == nullptr) {
            OV_ERROR("Cannot allocate memory");
            return -1;
        }
    }
    ov_perm_ctx_t* c = *ctx;

    uid_t ruid, euid, suid;
    if (getresuid(&ruid, &euid, &suid) != 0) {
        OV_ERROR("getresuid failed. Cannot change to root");
        return -1;
    }
    c->real_uid = ruid;
    c->effective_uid = euid;
    c->saved_uid = suid;
    // Already effective root: nothing is switched and the group fields are not filled in. A later
    // restore just sets the same user ids again.
    if (euid == 0)
        return 0;

    gid_t rgid, egid, sgid;
    if (getresgid(&rgid, &egid, &sgid) != 0) {
        OV_ERROR("getresgid failed. Cannot change to root");
        return -1;
    }
    c->real_gid = rgid;
    c->effective_gid = egid;
    c->saved_gid = sgid;

    // The -1 leaves the saved id alone. A worker with ids (1000, 1000, 0) may take 0 because its
    // saved id is 0; it becomes (0, 0, 0).
    if (orvane::thread_ids::set_resuid(0, 0, static_cast<uid_t>(-1)) != 0) {
        OV_ERROR("setresuid failed. Cannot change to root");
        return -1;
    }
    return 0;
}

// Puts back all three recorded user ids in one call, so (0, 0, 0) returns to (1000, 1000, 0). It
// must run on the thread that switched, since the ids change for that thread alone. The context is
// not freed.
ORVANE_API int orvane_unbecome_root(ov_perm_ctx_t* ctx) noexcept
{
    if (ctx == nullptr) {
        OV_ERROR("No permission context");
        return -1;
    }
    if (orvane::thread_ids::set_resuid(ctx->real_uid, ctx->effective_uid, ctx->saved_uid) != 0) {
        OV_ERROR("Could not switch uids");
        return -1;
    }
    return 0;
}

ORVANE_API ov_perm_ctx_t* orvane_vfs_become_root(void) noexcept
{
    auto* ctx = static_cast<ov_perm_ctx_t*>(std::calloc(1, sizeof(ov_perm_ctx_t)));
    if (ctx == nullptr) {
        OV_ERROR("Could not allocate memory for permission context");
        return nullptr;
    }
    if (orvane_become_root(&ctx) != 0) {
        OV_ERROR("Could not switch to root");
        std::free(ctx);
        return nullptr;
    }
    return ctx;
}

// Frees the context even when the restore fails, so the pointer is dead after this call whatever
// it returns.
ORVANE_API int orvane_vfs_unbecome_root(ov_perm_ctx_t* ctx) noexcept
{
    if (ctx == nullptr)
        return -1;
    int ret = orvane_unbecome_root(ctx);
    std::free(ctx);
    return ret;
}

}  // extern "C"

namespace orvane {

// ctx_ is declared before switched_ and so is already null when this initialiser passes its
// address.
RootPrivilege::RootPrivilege() noexcept : switched_(orvane_become_root(&ctx_) == 0) {}

RootPrivilege::~RootPrivilege()
{
    if (switched_)
        orvane_unbecome_root(ctx_);
    // Freed outside the test because a failed switch can still have allocated the context.
    std::free(ctx_);
}

}  // namespace orvane
