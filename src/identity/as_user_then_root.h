// The one rule for a call that only reads, shared by the library and the
// VFS module (which brings its own way to root). Header only: the module
// links nothing of the library.
#pragma once

#include <cerrno>

namespace orvane {

// The one rule for a call that only reads (a status, an attribute, a
// pathref open): made as the user first, and again as root only when the
// user was refused on the way (EACCES or EPERM), since root sees the same
// answer and most calls then cost no switch. `RootScope` is the caller's
// way to root: Root in the library, the module's own hold in the module.
// When root cannot be taken, the user's answer stands, errno included, and
// `root_failed` (when given) says so.
inline bool refused_on_the_way(long result) noexcept { return result < 0 && (errno == EACCES || errno == EPERM); }

template <typename RootScope, typename Call>
auto as_user_then_root(Call call, bool* root_failed = nullptr) -> decltype(call())
{
    if (root_failed != nullptr)
        *root_failed = false;
    const auto result = call();
    if (!refused_on_the_way(static_cast<long>(result)))
        return result;
    const int refused = errno;
    RootScope root;
    if (!root) {
        if (root_failed != nullptr)
            *root_failed = true;
        errno = refused;
        return result;
    }
    return call();
}

}  // namespace orvane
