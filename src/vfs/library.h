// The library functions the module calls, bound by name from liborvanevfs.
//
// The module never links the library: Samba loads the module into each
// worker process, and the module opens the library once per process
// (ORVANE_LIBVFS, or its installed path) and looks every name up. The
// addresses live in one process-wide table, so an operation pays one
// indirect call and no lookup. Their types come from the library's own
// headers, so a signature that changes there fails the module's build.
#pragma once

#include "orvane/audit.h"
#include "orvane/connection.h"
#include "orvane/lib_config.h"
#include "orvane/orvane_utils.h"
#include "orvane/processing.h"

#include <initializer_list>
#include <type_traits>

// Every name the module binds; each must be exported by the library.
// orvane_vfs_assume_ids and orvane_vfs_forget_ids are bound apart: every
// call of the others goes through them. A few
// (read_and_compile_patterns, statvfs_preprocess, opendir_preprocess) have
// no caller in this module but are part of the contract with the library.
#define ORVANE_VFS_BOUND_FUNCTIONS(X) \
    X(read_orvane_config)             \
    X(read_and_compile_patterns)      \
    X(get_full_path)                  \
    X(mode2orvanemode)                \
    X(init_private_data)              \
    X(_check_if_special_user)         \
    X(raise_permissions)              \
    X(orvane_vfs_unbecome_root)       \
    X(orvane_vfs_become_root)         \
    X(set_reserved_user_uid)          \
    X(connect_preprocess)             \
    X(disconnect_preprocess)          \
    X(change_user_preprocess)         \
    X(flush_audit_buffer_when_due)    \
    X(fdopendir_preprocess)           \
    X(opendir_preprocess)             \
    X(readdir_preprocess)             \
    X(readir_postprocess)             \
    X(check_perms)                    \
    X(mkdir_preprocess)               \
    X(mkdir_postprocess)              \
    X(rmdir_preprocess)               \
    X(rmdir_postprocess)              \
    X(chdir_preprocess)               \
    X(open_preprocess)                \
    X(open_postprocess)               \
    X(close_preprocess)               \
    X(rename_preprocess)              \
    X(rename_postprocess)             \
    X(stat_preprocess)                \
    X(stat_verdict)                   \
    X(lstat_preprocess)               \
    X(unlink_preprocess)              \
    X(unlink_postprocess)             \
    X(create_dir_preprocess)          \
    X(create_dir_postprocess)         \
    X(create_file_preprocess)         \
    X(create_file_postprocess)        \
    X(statvfs_preprocess)             \
    X(ntimes_dir_preprocess)          \
    X(ntimes_dir_postprocess)         \
    X(ntimes_file_preprocess)         \
    X(ntimes_file_postprocess)        \
    X(chattr_preprocess)              \
    X(object_data_verdict)            \
    X(link_preprocess)                \
    X(link_postprocess)

namespace orvane::vfs {

// Samba knows its worker's user ids without asking the kernel: its current
// user is the real and effective id (root while Samba itself runs as root),
// and root stays the saved id, smbd having started as root. Each call into
// the library hands them over, so that the call asks the kernel nothing.
// Only on the thread that serves the connections (Samba's helper threads
// keep ids of their own); the library ignores them while a switch to root
// it handed to the module is out, the module's own root holds among them.
class SambaIds {
public:
    SambaIds() noexcept;
    ~SambaIds();
    SambaIds(const SambaIds&) = delete;
    SambaIds& operator=(const SambaIds&) = delete;

private:
    bool assumed_;
};

// Logs a call into the library at the VFS class's level 10 ("orvane: call
// <name> <result>", the result of a function that returns int, else 0): the
// chain of calls an SMB request made, which orvane-why's chains follow.
// Costs one level test when the level is lower.
bool tracing() noexcept;
void trace_call(const char* name, int result, std::initializer_list<const char*> names) noexcept;
// The share-relative name an argument gives, or null: input texts only (a
// `char*` is a buffer the call fills), and not the absolute connect path.
template <typename T>
const char* share_name(const T& arg) noexcept
{
    if constexpr (std::is_same_v<T, const char*>)
        return arg != nullptr && arg[0] != '/' ? arg : nullptr;
    else
        return nullptr;
}

// The thread that serves the connections of this worker (set at connect).
void serve_on_this_thread() noexcept;

// One bound function: called like the function itself, under SambaIds.
template <typename Fn>
class Bound;
template <typename R, typename... Args>
class Bound<R (*)(Args...) noexcept> {
public:
    using Pointer = R (*)(Args...) noexcept;
    R operator()(Args... args) const noexcept
    {
        SambaIds ids;
        if constexpr (std::is_same_v<R, int>) {
            const int result = fn_(args...);
            if (tracing())
                trace_call(name_, result, {share_name(args)...});
            return result;
        } else {
            if (tracing())
                trace_call(name_, 0, {share_name(args)...});
            return fn_(args...);
        }
    }
    Pointer fn_ = nullptr;
    const char* name_ = "";
};

struct Library {
#define ORVANE_VFS_SLOT(name) Bound<decltype(&::name)> name;
    ORVANE_VFS_BOUND_FUNCTIONS(ORVANE_VFS_SLOT)
#undef ORVANE_VFS_SLOT
    decltype(&::orvane_vfs_assume_ids) orvane_vfs_assume_ids = nullptr;
    decltype(&::orvane_vfs_forget_ids) orvane_vfs_forget_ids = nullptr;
};

// The bound functions of this process; valid once bind_library() succeeded.
extern Library lib;

// Opens the library and binds every name. Once it succeeded, later calls
// return at once; after a failure (reason logged) the next call tries
// again, so a library installed later is picked up by the next tree connect.
bool bind_library();

}  // namespace orvane::vfs
