// The processing of folder operations: listings (opening a folder and
// judging its entries), making, removing and entering folders, and the SMB
// creates of folders.
#include "orvane/processing.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <ctime>
#include <vector>

#include "audit_event.pb-c.h"
#include "common/log.h"
#include "identity/thread_ids.h"
#include "identity/root.h"
#include "enforce/own_entries.h"
#include "events/config_block.h"
#include "events/event_records.h"
#include "orvane/audit.h"
#include "orvane/events.h"
#include "orvane/lib_config.h"
#include "orvane/map_slots.h"
#include "orvane/perm_utils.h"
#include "vfs_event.pb-c.h"
#include "hooks/hook_rules.h"
#include "snapshot/snapshot.h"

using namespace orvane;
using namespace orvane::hooks;

extern "C" {

// ---------------------------------------------------------------------------
// Directories

ORVANE_API int fdopendir_preprocess(const char* connectpath, const char* fname, int delete_access,
                                    ov_connection_private_data_t* private_data, int* is_nav,
                                    ov_perm_ctx_t** perm_ctx) noexcept
{
    // Declared ahead of everything else, so it lives until whichever return is taken; the
    // fixed-folder test, the verdict and the change to root all fall within its lifetime.
    orvane::snapshot::Operation operation;
    char* full_path = get_full_path(connectpath, fname);
    if (full_path == nullptr) {
        OV_ERROR("%s: unable to allocate full_path, fname=%s", __func__, text(fname));
        errno = ENOMEM;
        return -1;
    }
    OV_LOG(2, "%s checking for FF %s", __func__, full_path);
    // The delete test comes before the verdict and can only refuse. A caller that passes it, or an
    // admin who skips it, still has to pass the FSOP_OPENDIR verdict below.
    if (delete_access != 0) {
        if (fixed_folder_rule_applies(private_data, fname)) {
            const fixed_folder_res ff = is_fixed_folder(full_path);
            if (ff == FIXED_FOLDER)
                OV_ERROR("%s: Fixed Folder, non admin user for folder %s Deny Delete", __func__, full_path);
            // Refusal hangs on the answer not being NOT_FIXED_FOLDER, so an answer that is neither
            // of the two named values also blocks the delete. The log line above is kept for a
            // folder known to be fixed.
            if (ff != NOT_FIXED_FOLDER) {
                // The path is released before errno is set, so nothing done while releasing it can
                // replace the EACCES the caller reads. The other refusals that set errno
                // themselves keep the same order.
                drop(&full_path);
                errno = EACCES;
                return -1;
            }
        } else if (private_data != nullptr && private_data->groupmap.admin != 0) {
            OV_LOG(2, "%s Allowing delete for admin, bypassing the fixed-folder check for %s", __func__, full_path);
        }
    }
    e_vfs_enforce_perms_t result;
    // The detailed result is asked for only to be logged; the decision is the boolean. The verdict
    // works from the share root and fname, not from the joined full_path.
    if (!allowed(private_data, connectpath, fname, FSOP_OPENDIR, is_nav, &result)) {
        OV_ERROR("%s: EACCESS full_path=%s fname=%s retval=%d", __func__, full_path, fname, static_cast<int>(result));
        drop(&full_path);
        errno = EACCES;
        return -1;
    }
    // Root is asked for last, once nothing is left that could refuse, so a denied request does not
    // reach the switch at all.
    if (!hand_over_root(perm_ctx)) {
        OV_ERROR("%s: EACCESS Failed fdopendir, due to inablity to enforce permissions, fname=%s", __func__, fname);
        drop(&full_path);
        return -1;
    }
    // full_path served the fixed-folder test and the log texts and is not handed out, so it is
    // released on success too.
    drop(&full_path);
    return 0;
}

// Hands back in *nlpath the name to open, relative to the share, as a fresh copy that the caller
// owns after a return of 0. Later refusals release the copy. *nlpath is cleared once the arguments
// are checked, so a refusal before the copy leaves it null.
ORVANE_API int opendir_preprocess(const char* fname, const char* cwd, const char* connectpath, char** nlpath,
                                  ov_perm_ctx_t** perm_ctx, ov_connection_private_data_t* private_data,
                                  int* is_nav) noexcept
{
    orvane::snapshot::Operation operation;
    if (nlpath == nullptr || fname == nullptr || connectpath == nullptr) {
        errno = EINVAL;
        return -1;
    }
    *nlpath = nullptr;
    const char* name = fname;
    // "." names the current directory, judged by its place in the share.
    if (std::strcmp(fname, ".") == 0 && cwd != nullptr && std::strcmp(cwd, connectpath) != 0) {
        const size_t root_len = std::strlen(connectpath);
        // A matching prefix alone is not enough; the next character must be a slash. With the
        // share at /srv/share (10 characters), /srv/share2 matches all 10 but has '2' at index 10,
        // so it is refused as outside the share.
        if (std::strncmp(cwd, connectpath, root_len) != 0 || cwd[root_len] != '/') {
            OV_ERROR("%s: current directory %s is outside the share %s", __func__, cwd, connectpath);
            errno = EACCES;
            return -1;
        }
        // Skips the share root and the slash after it: for /srv/share and a current directory of
        // /srv/share/docs/a, the name starts at index 11 and is docs/a. It still points into cwd,
        // which is why it is copied next.
        name = cwd + root_len + 1;
    }
    *nlpath = strdup(name);
    if (*nlpath == nullptr) {
        OV_ERROR("%s: unable to allocate full_path, fname=%s", __func__, fname);
        errno = ENOMEM;
        return -1;
    }
    if (!allowed(private_data, connectpath, *nlpath, FSOP_OPENDIR, is_nav)) {
        drop(nlpath);
        errno = EACCES;
        return -1;
    }
    if (!hand_over_root(perm_ctx)) {
        OV_ERROR("Failed opendir due to inablity to enforce permissions, fname=%s, nlpath=%s", fname, *nlpath);
        drop(nlpath);
        return -1;
    }
    return 0;
}

// Finds the folder being listed from the record kept on the connection. *base is the record's own
// path and not a copy, so the caller must not free it or use it after the record is gone. Without
// a record *base is left as it was.
ORVANE_API int readdir_preprocess(modify_file_evt_s_t** pmodify, char** base,
                                  ov_connection_private_data_t* private_data) noexcept
{
    orvane::snapshot::Operation operation;
    if (pmodify == nullptr || base == nullptr)
        return -1;
    *pmodify = private_data != nullptr ? private_data->pmodify : nullptr;
    if (*pmodify != nullptr)
        *base = (*pmodify)->path;
    if (*pmodify == nullptr || *base == nullptr) {
        OV_ERROR("%s: unexpected base pointer is NULL", __func__);
        return -1;
    }
    return 0;
}

// Judges one entry of a listing and answers through allowed_result alone. The answer is preset to
// OVPERMS_INVALID_ARGS, so each early return, for a missing argument or a name too long, leaves
// the entry refused without a verdict being asked.
ORVANE_API void readir_postprocess(int* allowed_result, const char* nlpath, const char* base, char* full_path,
                                   size_t full_path_size, const char* connectpath,
                                   ov_connection_private_data_t* private_data) noexcept
{
    if (allowed_result == nullptr)
        return;
    *allowed_result = OVPERMS_INVALID_ARGS;
    if (nlpath == nullptr || base == nullptr || full_path == nullptr || full_path_size == 0)
        return;
    // Clearing the whole buffer also supplies the end of the string: the copies below write no
    // terminator and rely on the zero byte that follows them. After a refusal for length the
    // caller finds an empty string.
    std::memset(full_path, 0, full_path_size);
    // A name that does not fit is refused whole: a cut name could be judged
    // as some other path. Every entry of every listing and name scan comes
    // here, so the two texts are joined by hand rather than formatted.
    const size_t base_len = std::strlen(base);
    const size_t name_len = std::strlen(nlpath);
    // The slash counts as one and the terminator needs one more. For docs and a.txt the sum is 4 +
    // 1 + 5 = 10: a buffer of 10 is refused, one of 11 just holds the text and its zero byte.
    if (base_len + 1 + name_len >= full_path_size) {
        OV_ERROR("%s: entry %s/%s does not fit in %zu bytes; hidden", __func__, base, nlpath, full_path_size);
        return;
    }
    std::memcpy(full_path, base, base_len);
    full_path[base_len] = '/';
    std::memcpy(full_path + base_len + 1, nlpath, name_len);
    // The final 0 in the check below says that the entry's kind is not known, the same value
    // stat_verdict passes when it gets no usable type.
    OV_TRACE("%s: base=%s", __func__, base);
    *allowed_result = check_perms(connectpath, full_path, FSOP_STAT, private_data, 0);
}

// Builds the full path, asks the verdict, then takes root. After a return of 0 the caller holds
// *full_path and is expected to pass it to mkdir_postprocess, which releases it; after a refusal
// it has already been released here.
ORVANE_API int mkdir_preprocess(const char* connectpath, const char* path, char** full_path,
                                ov_connection_private_data_t* private_data, ov_perm_ctx_t** perm_ctx) noexcept
{
    orvane::snapshot::Operation operation;
    if (full_path == nullptr || (*full_path = get_full_path(connectpath, path)) == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    if (!allowed(private_data, connectpath, path, FSOP_MKDIR)) {
        drop(full_path);
        errno = EACCES;
        return -1;
    }
    if (!hand_over_root(perm_ctx)) {
        OV_ERROR("Failed operation mkdir due to inablity to enforce permissions, full_path=%s", *full_path);
        drop(full_path);
        errno = EACCES;
        return -1;
    }
    return 0;
}

// Ends what mkdir_preprocess began: the event is written first, because it reads the path, and the
// path is released last. A path that is already null makes the call do nothing.
ORVANE_API void mkdir_postprocess(ov_connection_private_data_t* private_data, char** full_path) noexcept
{
    if (full_path == nullptr || *full_path == nullptr)
        return;
    record_change(*full_path, nullptr, VFSEVENT__OP_TYPE__OPTYPE_MKDIR, VFSEVENT__FS_ELEM_TYPE__FSELEMTYPE_DIR,
                  *full_path, user_name(private_data));
    OV_LOG(5, "%s(%d):wrote VFS event mkdir   %s", __func__, __LINE__, *full_path);
    drop(full_path);
}

// Works like mkdir_preprocess, but both a denied verdict and a failed change to root are reported
// as EPERM, where the mkdir path answers EACCES. Only a missing path gives ENOMEM.
ORVANE_API int rmdir_preprocess(char** full_path, const char* connectpath, const char* path,
                                ov_connection_private_data_t* private_data, ov_perm_ctx_t** perm_ctx) noexcept
{
    orvane::snapshot::Operation operation;
    if (full_path == nullptr || (*full_path = get_full_path(connectpath, path)) == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    OV_LOG(5, "%s:  full_path=%s path=%s", __func__, *full_path, path);
    // The flag only chooses the trace; the verdict asked is the same.
    if (config::int_param(PARAM_ENABLE_FORBIDDEN_RMDIR) != 0) {
        OV_TRACE("(%s:%d) orvane_rmdir: path: %s allowing RW->RWD", __FILE__, __LINE__, path);
    } else {
        OV_TRACE("(%s:%d) orvane_rmdir: path: %s NO RW->RWD", __FILE__, __LINE__, path);
        OV_TRACE("(%s:%d) orvane_rmdir: path: %s enforcing perms", __FILE__, __LINE__, path);
    }
    if (!allowed(private_data, connectpath, path, FSOP_RMDIR)) {
        OV_TRACE("%s:  EPERM for %s", __func__, *full_path);
        drop(full_path);
        errno = EPERM;
        return -1;
    }
    if (!hand_over_root(perm_ctx)) {
        OV_ERROR("Failed operation rmdir due to inablity to enforce permissions, full_path=%s", *full_path);
        drop(full_path);
        errno = EPERM;
        return -1;
    }
    return 0;
}

// Records the removal without naming a user. The path comes in as a plain pointer and stays the
// caller's to release, unlike in mkdir_postprocess.
ORVANE_API void rmdir_postprocess(const char* full_path) noexcept
{
    if (full_path == nullptr)
        return;
    record_change(full_path, nullptr, VFSEVENT__OP_TYPE__OPTYPE_RMDIR, VFSEVENT__FS_ELEM_TYPE__FSELEMTYPE_DIR);
    OV_ERROR("%s(%d):wrote VFS event rmdir  %s", __func__, __LINE__, full_path);
}

// No full path is built here, so the refusals have nothing to release. The verdict for FSOP_CHDIR
// is asked before root is taken.
ORVANE_API int chdir_preprocess(const char* path, const char* connectpath,
                                ov_connection_private_data_t* private_data, ov_perm_ctx_t** perm_ctx) noexcept
{
    orvane::snapshot::Operation operation;
    if (path == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    if (!allowed(private_data, connectpath, path, FSOP_CHDIR)) {
        errno = EACCES;
        return -1;
    }
    OV_TRACE("Enabled chdir for '%s'", path);
    if (!hand_over_root(perm_ctx)) {
        OV_ERROR("Cannot elevate to root privileges to enforce chdir");
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// SMB creates of folders

ORVANE_API int create_dir_preprocess(int is_delete_access, const char* nlpath, char** full_path, int create_dir,
                                     const char* connectpath, ov_connection_private_data_t* private_data,
                                     ov_perm_ctx_t** perm_ctx) noexcept
{
    orvane::snapshot::Operation operation;
    // A request for delete access must first pass the test on the name. This is a refusal only; a
    // name that may be deleted goes on to the ordinary verdict.
    if (is_delete_access != 0 && !is_deleteable(nlpath)) {
        OV_ERROR("%s: delete denied requested path=%p nlpath=%p", __func__,
                 full_path != nullptr ? static_cast<void*>(*full_path) : nullptr, static_cast<const void*>(nlpath));
        drop(full_path);
        errno = EACCES;
        return -1;
    }
    // One entry point serves both cases: a nonzero create_dir is judged as making a folder, zero
    // as opening one that is there.
    if (!allowed(private_data, connectpath, nlpath, create_dir != 0 ? FSOP_MKDIR : FSOP_OPENDIR)) {
        OV_ERROR("%s: PERMISSION DENIED for directory path=%s", __func__, text(nlpath));
        drop(full_path);
        errno = EACCES;
        return -1;
    }
    if (!hand_over_root(perm_ctx)) {
        OV_ERROR("%s failed to allocate perm_ctx, full_path=%s", __func__,
                 full_path != nullptr ? text(*full_path) : "(null)");
        // full_path was built by the caller, yet the refusals here release it. Only after a return
        // of 0 does the caller still own it.
        drop(full_path);
        errno = ENOMEM;
        return -1;
    }
    return 0;
}

// Writes the same kind of event as mkdir_postprocess, with the user's name, but leaves the path
// with the caller.
ORVANE_API void create_dir_postprocess(const char* full_path, ov_connection_private_data_t* private_data) noexcept
{
    if (full_path == nullptr)
        return;
    record_change(full_path, nullptr, VFSEVENT__OP_TYPE__OPTYPE_MKDIR, VFSEVENT__FS_ELEM_TYPE__FSELEMTYPE_DIR,
                  full_path, user_name(private_data));
}

}  // extern "C"
