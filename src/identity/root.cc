// orvane_become_root and friends, and the Root and AsUser scopes they share.
#include "identity/root.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/log.h"
#include "common/precondition.h"

namespace orvane {
namespace {

constexpr uint32_t kNotRecorded = static_cast<uint32_t>(-1);

// Contexts handed to callers on this thread and not given back: while one
// is out, the thread may run as root without its caller knowing, so ids a
// caller vouches for are not used.
thread_local int t_contexts_out = 0;

// The ids a caller vouches for are checked against the kernel's when
// ORVANE_VERIFY_ASSUMED_IDS is 1 (the tests through a real smbd set it);
// a difference ends the process there, so that no test passes on it.
bool verify_assumed_ids()
{
    static const bool verify = [] {
        const char* v = std::getenv("ORVANE_VERIFY_ASSUMED_IDS");
        return v != nullptr && v[0] == '1' && v[1] == '\0';
    }();
    return verify;
}

// Records the ids to go back to; the group ids are never changed, so they
// are not asked for.
void record(ov_perm_ctx_t* c, const thread_ids::UserIds& ids)
{
    ++t_contexts_out;
    c->real_uid = ids.real;
    c->effective_uid = ids.effective;
    c->saved_uid = ids.saved;
    c->real_gid = c->effective_gid = c->saved_gid = kNotRecorded;
}

bool take_root() { return thread_ids::set_resuid(0, 0, static_cast<uid_t>(-1)) == 0; }

}  // namespace

Root::Root() noexcept
{
    if (!thread_ids::user_ids(ids_))
        return;
    if (ids_.effective == 0) {
        ok_ = true;
        return;
    }
    switched_ = ok_ = take_root();
}

void Root::release() noexcept
{
    if (!switched_)
        return;
    const int saved = errno;
    (void)thread_ids::set_resuid(ids_.real, ids_.effective, ids_.saved);
    errno = saved;
    switched_ = false;
}

ov_perm_ctx_t* Root::hand_over() noexcept
{
    if (!switched_)
        return nullptr;
    auto* ctx = static_cast<ov_perm_ctx_t*>(std::calloc(1, sizeof(ov_perm_ctx_t)));
    if (ctx == nullptr) {
        OV_ERROR("Could not allocate memory for permission context");
        release();
        ok_ = false;
        errno = ENOMEM;
        return nullptr;
    }
    record(ctx, ids_);
    switched_ = false;
    return ctx;
}

}  // namespace orvane

using orvane::thread_ids::UserIds;

extern "C" {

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
    UserIds ids{};
    if (!orvane::thread_ids::user_ids(ids)) {
        OV_ERROR("getresuid failed. Cannot change to root");
        return -1;
    }
    if (ids.effective != 0 && !orvane::take_root()) {
        OV_ERROR("setresuid failed. Cannot change to root");
        return -1;
    }
    orvane::record(*ctx, ids);
    return 0;
}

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
    if (orvane::t_contexts_out > 0)
        --orvane::t_contexts_out;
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

ORVANE_API int orvane_vfs_unbecome_root(ov_perm_ctx_t* ctx) noexcept
{
    if (ctx == nullptr)
        return -1;
    int ret = orvane_unbecome_root(ctx);
    std::free(ctx);
    return ret;
}

ORVANE_API void orvane_vfs_assume_ids(uid_t real, uid_t effective, uid_t saved) noexcept
{
    if (orvane::t_contexts_out > 0) {
        orvane::thread_ids::enter_known(nullptr);
        return;
    }
    const orvane::thread_ids::UserIds assumed{real, effective, saved};
    if (orvane::verify_assumed_ids()) {
        orvane::thread_ids::UserIds actual{};
        if (syscall(SYS_getresuid, &actual.real, &actual.effective, &actual.saved) == 0 &&
            (actual.real != real || actual.effective != effective || actual.saved != saved)) {
            OV_ERROR("assumed user ids %u/%u/%u differ from the thread's %u/%u/%u", static_cast<unsigned>(real),
                     static_cast<unsigned>(effective), static_cast<unsigned>(saved),
                     static_cast<unsigned>(actual.real), static_cast<unsigned>(actual.effective),
                     static_cast<unsigned>(actual.saved));
            std::abort();
        }
    }
    orvane::thread_ids::enter_known(&assumed);
}

ORVANE_API void orvane_vfs_forget_ids(void) noexcept { orvane::thread_ids::leave_known(); }

}  // extern "C"
