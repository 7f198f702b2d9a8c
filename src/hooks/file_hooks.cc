// The processing of file operations: opens and closes (with their audit and
// change events), renames, status queries, unlinks, the SMB creates of
// files, time and attribute changes, and links.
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
#include <climits>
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

namespace {

// The name under which a folder's own data (its streams and extended
// attributes) is judged: a file in the folder, by a name no file can be
// mistaken for (no special name, no safe-save mark).
constexpr char kFolderDataName[] = ":data";

// The status of `path` by the one rule (as the caller, then as root).
// `result` is stat's, with errno; false when root was needed and could not
// be taken (errno is then the status's own answer, not the switch's).
bool status_as_caller_then_root(const char* path, struct stat* st, int& result)
{
    // Stays false unless the attempt as root was needed and failed, which keeps "root could not be
    // taken" apart from "the object has no status". Callers read the second case from result and
    // errno.
    bool root_failed = false;
    result = as_user_then_root<Root>([&] { return stat(path, st); }, &root_failed);
    return !root_failed;
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------
// Files

ORVANE_API int open_preprocess(const char* connectpath, const char* base_name, e_open_mode_t* open_mode,
                               e_fsop_type_t* op, char** full_path, int* newly_created_file,
                               int is_delete_folder_access, ov_connection_private_data_t* private_data, struct stat* st,
                               const char* remote_hostname, ov_perm_ctx_t** perm_ctx, int audit_enabled) noexcept
{
    // The steps run in a fixed order: choose the operation, take the status, apply the delete
    // rules, ask the verdict, then audit. Unlike the other preprocess calls this one hands over no
    // root. Refusals release *full_path; after a return of 0 it is still the caller's.
    orvane::snapshot::Operation operation;
    if (open_mode == nullptr || op == nullptr || full_path == nullptr || newly_created_file == nullptr ||
        st == nullptr) {
        drop(full_path);
        errno = EINVAL;
        return -1;
    }
    // open_mode is both read and rewritten. OPENMODE_CREATE and OPENMODE_CHATTR come back to the
    // caller as OPENMODE_WRITE, while *op keeps the difference for the verdict: a create is judged
    // as FSOP_CREATE although the caller then sees a plain write.
    switch (*open_mode) {
    case OPENMODE_READ:
        *op = FSOP_OPEN_READ;
        break;
    case OPENMODE_WRITE:
        *op = FSOP_OPEN_WRITE;
        break;
    case OPENMODE_CREATE:
        *op = FSOP_CREATE;
        *open_mode = OPENMODE_WRITE;
        break;
    case OPENMODE_CHATTR:
        *op = FSOP_OPEN_CHATTR;
        *open_mode = OPENMODE_WRITE;
        break;
    // A mode outside the four above is refused before any status is taken, and *op is left unset.
    default:
        drop(full_path);
        errno = EACCES;
        return -1;
    }
    if (base_name == nullptr || *full_path == nullptr) {
        drop(full_path);
        errno = ENOMEM;
        return -1;
    }

    // The status is taken as the user, and as root when the user is
    // refused on the way; the caller takes root for the open itself (this
    // function leaves the thread as it found it).
    std::memset(st, 0, sizeof *st);
    *newly_created_file = 0;
    int kind = 0;  // the object's kind for the verdict, from this status
    {
        int status = 0;
        // Only a failed switch to root ends the open here. A status that fails for another reason,
        // such as a missing file, is carried on to the verdict.
        if (!status_as_caller_then_root(*full_path, st, status)) {
            OV_ERROR("%s:  Unable to become root to stat, full_path=%s", __func__, *full_path);
            drop(full_path);
            errno = EACCES;
            return -1;
        }
        // The kind has to be worked out at once, while errno still belongs to the status call and
        // before *st is cleared below.
        kind = kind_of_status(status, errno, *st);
        if (status != 0) {
            const int err = errno;
            // With a cleared structure st_mode is 0, so S_ISREG is false at the end of the
            // function and no audit event is sent for an object whose status is unknown.
            std::memset(st, 0, sizeof *st);
            // ENOENT alone marks the file as new, and that mark later makes open_postprocess write
            // a create event. After any other error the flag stays 0, so an unreadable status does
            // not turn into a false creation.
            if (err == ENOENT) {
                *newly_created_file = 1;
                OV_LOG(3, "%s stat of full_path=%s failed with ENOENT.", __func__, *full_path);
            } else {
                OV_ERROR("%s stat of full_path=%s failed with error=%d reason=%s", __func__, *full_path, err,
                         std::strerror(err));
            }
        }
    }
    // Tells the caller that no root context came from this call, so there is none to give back.
    if (perm_ctx != nullptr)
        *perm_ctx = nullptr;

    if (is_delete_folder_access != 0) {
        OV_TRACE("%s:  ENTRY delete is requested path=%p nlpath=%p", __func__, static_cast<void*>(*full_path),
                 static_cast<const void*>(base_name));
        // Two tests guard a delete: first the name itself, then the fixed-folder rule. Both come
        // before the verdict, so passing them grants nothing by itself.
        if (!is_deleteable(base_name)) {
            OV_TRACE("%s:  delete denied requested path=%p nlpath=%p", __func__, static_cast<void*>(*full_path),
                     static_cast<const void*>(base_name));
            drop(full_path);
            errno = EACCES;
            return -1;
        }
        if (fixed_folder_rule_applies(private_data, base_name) && is_fixed_folder(*full_path) == FIXED_FOLDER) {
            OV_ERROR("Fixed folder : delete not allowed for %s for non-admin users.", *full_path);
            drop(full_path);
            errno = EACCES;
            return -1;
        }
    }

    OV_TRACE("%s: Got open mode %d for op %d path=%p path %p len %d len %d", __func__, static_cast<int>(*open_mode),
             static_cast<int>(*op), static_cast<void*>(*full_path), static_cast<const void*>(base_name),
             static_cast<int>(std::strlen(*full_path)), static_cast<int>(std::strlen(base_name)));
    // The kind found above goes along with the question, so the verdict is about the same object
    // whose status the caller receives in *st.
    if (!allowed(private_data, connectpath, base_name, *op, nullptr, nullptr, kind)) {
        drop(full_path);
        errno = EACCES;
        return -1;
    }
    // Read opens of existing regular files are audited here, once the verdict has allowed them.
    // Opens for writing are left to close_preprocess, which knows whether the file was in fact
    // modified. The event is sent before this function returns, whatever becomes of the open
    // itself.
    if (*open_mode == OPENMODE_READ && audit_enabled != 0 && S_ISREG(st->st_mode))
        send_audit_event(*full_path, remote_hostname, *st, private_data);
    return 0;
}

// Takes the status anew after the open and writes a create event when open_preprocess had found no
// file. A return of -1 means the object is a directory, and then *full_path has been released; on
// a return of 0 the path is still the caller's.
ORVANE_API int open_postprocess(struct stat* st, ov_perm_ctx_t** perm_ctx, char** full_path,
                                int newly_created_file) noexcept
{
    (void)perm_ctx;  // root is taken here only for a status the user may not take, and given back
    if (st == nullptr || full_path == nullptr || *full_path == nullptr)
        return 0;
    int status = 0;
    status_as_caller_then_root(*full_path, st, status);
    // Saved at once, because the log calls that follow could change errno before it is printed.
    const int err = errno;
    if (status == 0 && S_ISDIR(st->st_mode)) {
        OV_TRACE("%s(%d) stat path=%s is a directory will not write to events file", __func__, __LINE__, *full_path);
        drop(full_path);
        return -1;
    }
    // A failed status is only logged. The flag from open_preprocess decides about the event, so a
    // new file is recorded even when its status cannot be read now.
    if (status == 0)
        OV_TRACE("%s(%d) stat path=%s is not a directory will write to events file", __func__, __LINE__, *full_path);
    else
        OV_ERROR("stat path=%s reason=%d reason_sz=%s failed", *full_path, err, std::strerror(err));
    // The flag is 1 only if the path was missing before the open. A file that already existed
    // gives 0 and no event here; its changes are reported at close.
    if (newly_created_file == 0)
        return 0;
    record_change(*full_path, nullptr, VFSEVENT__OP_TYPE__OPTYPE_CREATE, VFSEVENT__FS_ELEM_TYPE__FSELEMTYPE_FILE);
    OV_LOG(5, "%s :wrote VFS CREATE EVENT in open for %s", __func__, *full_path);
    return 0;
}

// Decides at close what is reported about a file: a change event if it was modified, an audit
// event if it was not. It finds the path and status from the descriptor, then the record holding
// the modified flag. It returns nothing, so a failure on the way means just a log line and no
// event.
ORVANE_API void close_preprocess(int audit_enabled, int closefd, ov_connection_private_data_t* private_data,
                                 modify_file_evt_s_t** pmodify, int connection_valid,
                                 const char* remote_hostname) noexcept
{
    orvane::snapshot::Operation operation;
    if (closefd < 1) {
        OV_ERROR("invalid file descriptor %d in fsp", closefd);
        return;
    }
    // The path the kernel holds for the descriptor: what is closed now, even
    // after a rename.
    std::array<char, 4097> mpath{};
    std::array<char, 64> proc_path{};
    // The text fits with room to spare: 6 characters for /proc/, at most 11 for the process id, 4
    // for /fd/, at most 11 for the descriptor and the terminator make 33 of the 64 bytes.
    std::snprintf(proc_path.data(), proc_path.size(), "/proc/%d/fd/%d", static_cast<int>(getpid()), closefd);
    ssize_t len;
    {
        // Root is held for the readlink alone and ends with this block. If it cannot be taken, the
        // link is still read with the rights the thread has, and the test on len decides whether
        // that worked.
        Root root;
        if (!root)
            OV_ERROR("Could not get root access for readlink in close, mpath=%s, proc_path=%s", mpath.data(),
                     proc_path.data());
        // readlink writes no terminator. Asking for one byte less than the array holds, 4096 of
        // 4097, keeps a place for the zero set below.
        len = readlink(proc_path.data(), mpath.data(), mpath.size() - 1);
    }
    if (len <= 0) {
        OV_ERROR("Readlink operation on %s failed %s", proc_path.data(), std::strerror(errno));
        return;
    }
    mpath[static_cast<size_t>(len)] = '\0';

    struct stat st {};
    // The status is asked of the descriptor, not of the path, so it describes the open object
    // itself. Folders end here without an event.
    if (fstat(closefd, &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            OV_TRACE("%s(%d) stat path=%s is a directory will not write to events file", __func__, __LINE__,
                     mpath.data());
            return;
        }
    } else {
        OV_ERROR("%s(%d) stat path=%s failed", __func__, __LINE__, mpath.data());
        // An empty status makes the S_ISREG test below fail, so the audit event is skipped. A
        // change event does not depend on the status and can still be written.
        st = {};
    }

    modify_file_evt_s_t* record = nullptr;
    // The connection's record takes precedence over the one the caller passes in, and it is handed
    // back through pmodify so that both refer to the same flag. The caller's record counts only
    // when the connection has none.
    if (private_data != nullptr && private_data->pmodify != nullptr) {
        record = private_data->pmodify;
        if (pmodify != nullptr)
            *pmodify = record;
    } else if (pmodify != nullptr) {
        record = *pmodify;
    }
    // With no record, or a connection no longer valid, nothing is reported and is_modified keeps
    // its value.
    if (record == nullptr || connection_valid == 0) {
        OV_LOG(3, "%s(%d):VFS event close  %s NOT modified pmodified=%p", __func__, __LINE__, mpath.data(),
               static_cast<void*>(record));
        return;
    }
    // A modified file is reported as OPTYPE_OPEN with the user's name, the type
    // ntimes_file_postprocess uses as well.
    if (record->is_modified == 1) {
        OV_LOG(1, "%s(%d):VFS event close  %s was modified ", __func__, __LINE__, mpath.data());
        record_change(mpath.data(), nullptr, VFSEVENT__OP_TYPE__OPTYPE_OPEN, VFSEVENT__FS_ELEM_TYPE__FSELEMTYPE_FILE,
                      mpath.data(), user_name(private_data));
        // Cleared once the event is written, so a second close without another write in between
        // does not report the same change again.
        record->is_modified = 0;
    } else if (record->is_modified == 0) {
        OV_LOG(1, "%s(%d):VFS event close  %s was NOT modified ", __func__, __LINE__, mpath.data());
        // An unmodified regular file gives at most an audit event, and only with auditing on. A
        // modified one takes the branch above and gets no audit event here.
        if (audit_enabled != 0 && S_ISREG(st.st_mode))
            send_audit_event(mpath.data(), remote_hostname, st, private_data);
    } else {
        OV_LOG(3, "%s(%d):VFS event close  %s was NOT modified pmodify->modified=%d (should not be seen)", __func__,
               __LINE__, mpath.data(), record->is_modified);
    }
}

// A rename has to pass several gates in turn: the source exists, a folder is neither fixed nor
// held back by its permissions, both names are allowed, and so is replacing what the new name
// holds. On success the caller owns both full paths and has *isdir, which rename_postprocess
// needs.
ORVANE_API int rename_preprocess(const char* old_base_name, const char* new_base_name, const char* connectpath,
                                 ov_perm_ctx_t** perm_ctx, int* isdir, ov_connection_private_data_t* private_data,
                                 int* is_nav, char** old_full_path, char** new_full_path) noexcept
{
    orvane::snapshot::Operation operation;
    if (old_full_path == nullptr || new_full_path == nullptr || isdir == nullptr) {
        errno = EINVAL;
        return -1;
    }
    *new_full_path = nullptr;
    // The common exit for refusals from here on. It releases both paths, sets errno last so the
    // releases cannot disturb it, and returns -1. It relies on *new_full_path having been cleared
    // above, since it may run before that path is built.
    auto refuse = [&](int err) {
        drop(old_full_path);
        drop(new_full_path);
        errno = err;
        return -1;
    };
    *old_full_path = get_full_path(connectpath, old_base_name);
    OV_LOG(8, "Getting old full path %s", text(*old_full_path));
    if (*old_full_path == nullptr)
        return refuse(ENOMEM);
    // The source's device and inode, kept beyond the block below for the question about replacing
    // the target.
    FileId source_id{};

    {
        // Root covers only the status of the source. The block ends before the folder rules and
        // verdicts, so they do not run under this switch.
        Root root;
        if (!root) {
            OV_ERROR("Could not become root in rename op to call stat, old_base_name=%s, new_base_name=%s",
                     old_base_name, text(new_base_name));
            return refuse(EACCES);
        }
        OV_LOG(8, "Calling stat");
        struct stat st {};
        if (stat(*old_full_path, &st) != 0) {
            OV_ERROR("Rename source %s does not exist err %s", *old_full_path, std::strerror(errno));
            // Root is given back before refuse sets errno, so that the switch comes ahead of the
            // value the caller reads. Whatever made stat fail, the answer is ENOENT; the actual
            // reason is only in the log.
            root.release();
            return refuse(ENOENT);
        }
        OV_LOG(8, "stat successful");
        source_id = {st.st_dev, st.st_ino};
        *isdir = S_ISDIR(st.st_mode) ? 1 : 0;
        if (*isdir)
            OV_LOG(8, "%s: path %s is a dir", __func__, *old_full_path);
        else
            OV_LOG(8, "%s: path is not a dir", __func__);
    }

    // Applies to folders alone; a file skips this test and the next one. The rule is checked
    // first, so the folder itself is looked up only for a connection the rule covers.
    if (*isdir && fixed_folder_rule_applies(private_data, old_base_name) &&
        is_fixed_folder(*old_full_path) == FIXED_FOLDER) {
        OV_ERROR("%s %d: Denying attempt to rename a fixed folder for a non-admin user for path %s", __func__,
                 __LINE__, *old_full_path);
        return refuse(EACCES);
    }
    if (*isdir && !keeps_its_permissions(private_data, old_base_name)) {
        OV_ERROR("%s: Denying the rename of %s for a non-admin user: it or a folder below it has permissions of "
                 "its own",
                 __func__, *old_full_path);
        return refuse(EACCES);
    }

    OV_LOG(8, "Getting new full path");
    *new_full_path = get_full_path(connectpath, new_base_name);
    if (*new_full_path == nullptr || old_base_name == nullptr || new_base_name == nullptr)
        return refuse(ENOMEM);

    OV_LOG(8, "isdir is %d for nlpath_dst=%s", *isdir, new_base_name);
    // The pair for files and for folders renamed in place: write rights on the source,
    // FSOP_RENAME_DEST on the new name. Only a folder move replaces it.
    e_fsop_type_t src_op = FSOP_OPEN_WRITE;
    e_fsop_type_t dst_op = FSOP_RENAME_DEST;
    if (*isdir) {
        OV_LOG(8, "Checking whether a move");
        // Three answers are told apart: -1 refuses the request, 1 changes both operations to the
        // move pair, and any other value keeps the rename pair chosen above.
        const int mvret = is_amove(old_base_name, new_base_name);
        if (mvret == -1) {
            OV_ERROR("Could not tell whether move or rename %s -> %s , denying...", old_base_name, new_base_name);
            return refuse(EACCES);
        }
        if (mvret == 1) {
            OV_LOG(8, "This is a move folder src %s dst %s", old_base_name, new_base_name);
            src_op = FSOP_MOVE_SRC;
            dst_op = FSOP_MOVE_DEST;
        } else {
            OV_LOG(8, "This is not a move folder src %s dst %s", old_base_name, new_base_name);
        }
        OV_LOG(8, "mvret is %d", mvret);
    }

    OV_LOG(8, "Checking source perms for %s, op %d", old_base_name, static_cast<int>(src_op));
    // Both ends must be allowed, the old name under src_op and the new name under dst_op. The
    // first refusal ends the request, so the target is not judged when the source is denied.
    if (!allowed(private_data, connectpath, old_base_name, src_op, is_nav)) {
        OV_LOG(8, "Permission denied for source %s", old_base_name);
        return refuse(EACCES);
    }
    if (!allowed(private_data, connectpath, new_base_name, dst_op, is_nav))
        return refuse(EACCES);
    // Rights on the new name do not settle whether what already stands there may be replaced. That
    // is a question of its own, asked with the target's full path and the source's identity from
    // the stat above.
    if (!replacing_allowed(private_data, connectpath, new_base_name, *new_full_path, source_id))
        return refuse(EACCES);

    if (!hand_over_root(perm_ctx)) {
        OV_ERROR("Could not switch to root for rename operations %s -> %s", *old_full_path, *new_full_path);
        return refuse(EACCES);
    }
    return 0;
}

// Mind the order: this function takes the new path first, while the event takes the old path first
// and the new one second. The event also carries the new path and the user's name. Neither path is
// released here.
ORVANE_API void rename_postprocess(const char* new_full_path, const char* old_full_path, int isdir,
                                   ov_connection_private_data_t* private_data) noexcept
{
    if (new_full_path == nullptr || old_full_path == nullptr)
        return;
    record_change(old_full_path, new_full_path, VFSEVENT__OP_TYPE__OPTYPE_RENAME,
                  isdir ? VFSEVENT__FS_ELEM_TYPE__FSELEMTYPE_DIR : VFSEVENT__FS_ELEM_TYPE__FSELEMTYPE_FILE,
                  new_full_path, user_name(private_data));
    OV_LOG(5, "%s(%d):wrote VFS event rename %s", __func__, __LINE__, old_full_path);
}

// The verdict on a status query without any change to root; stat_preprocess adds that step. The
// connection's credentials are refreshed first, so the verdict rests on the refreshed state.
// Without a connection the refresh is skipped.
ORVANE_API int stat_verdict(ov_connection_private_data_t* private_data, const char* base_name,
                            const char* connectpath, int known_type) noexcept
{
    orvane::snapshot::Operation operation;
    if (private_data != nullptr)
        refresh_credentials(private_data);
    if (base_name == nullptr) {
        OV_ERROR("%s: base_name null", __func__);
        errno = ENOMEM;
        return -1;
    }
    // Only these three kinds are believed. Any other value, such as the 0 from stat_preprocess, is
    // passed on as 0, meaning the kind is not known.
    const bool kind_known = known_type == FSTYPE_FILE || known_type == FSTYPE_FOLDER ||
                            known_type == FSTYPE_DOES_NOT_EXIST;
    const e_vfs_enforce_perms_t result =
        check_perms(connectpath, base_name, FSOP_STAT, private_data, kind_known ? known_type : 0);
    OV_TRACE("Back from enforce perms %d", static_cast<int>(result));
    // Only OVPERMS_HAS_PERMS lets the query through. Every other result, the one for invalid
    // arguments included, becomes EPERM.
    if (result != OVPERMS_HAS_PERMS) {
        OV_TRACE("%s: EPERM", __func__);
        errno = EPERM;
        return -1;
    }
    return 0;
}

ORVANE_API int stat_preprocess(ov_connection_private_data_t* private_data, const char* base_name,
                               const char* connectpath, ov_perm_ctx_t** perm_ctx) noexcept
{
    orvane::snapshot::Operation operation;
    // stat_verdict has already refused a null base_name and set errno, so its failure is passed on
    // unchanged and the name can be logged below.
    if (stat_verdict(private_data, base_name, connectpath, 0) != 0)
        return -1;
    if (!hand_over_root(perm_ctx)) {
        OV_ERROR("Could not switch to root for stat operation for nlpath=%s", base_name);
        errno = EPERM;
        return -1;
    }
    return 0;
}

// Asks its own operation, FSOP_LSTAT, and answers a denial with EACCES, where stat_preprocess
// gives EPERM. No path is built, so nothing needs releasing.
ORVANE_API int lstat_preprocess(const char* connectpath, const char* base_name, ov_perm_ctx_t** perm_ctx,
                                ov_connection_private_data_t* private_data) noexcept
{
    orvane::snapshot::Operation operation;
    if (base_name == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    if (!allowed(private_data, connectpath, base_name, FSOP_LSTAT)) {
        errno = EACCES;
        return -1;
    }
    if (!hand_over_root(perm_ctx)) {
        OV_ERROR("Could not switch to root for lstat operation, base_name=%s", base_name);
        return -1;
    }
    return 0;
}

// Builds *full_path for the caller, who owns it after a return of 0 and can pass it to
// unlink_postprocess. The verdict itself is asked with the name relative to the share.
ORVANE_API int unlink_preprocess(const char* connectpath, const char* base_name, char** full_path,
                                 ov_connection_private_data_t* private_data, ov_perm_ctx_t** perm_ctx) noexcept
{
    orvane::snapshot::Operation operation;
    if (full_path == nullptr || (*full_path = get_full_path(connectpath, base_name)) == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    // Whoever may write a file may unlink it (RW on its parent).
    if (!allowed(private_data, connectpath, base_name, FSOP_OPEN_WRITE)) {
        drop(full_path);
        errno = EACCES;
        return -1;
    }
    if (!hand_over_root(perm_ctx)) {
        OV_ERROR("Cannot elevate to root privileges to enforce unlink permissions, full_path=%s", *full_path);
        drop(full_path);
        return -1;
    }
    return 0;
}

// Records the removal without a user's name, as rmdir_postprocess does for folders, and leaves the
// path with the caller.
ORVANE_API void unlink_postprocess(const char* full_path) noexcept
{
    if (full_path == nullptr)
        return;
    record_change(full_path, nullptr, VFSEVENT__OP_TYPE__OPTYPE_UNLINK, VFSEVENT__FS_ELEM_TYPE__FSELEMTYPE_FILE);
    OV_ERROR("%s(%d):wrote VFS event unlink %s", __func__, __LINE__, full_path);
}

// ---------------------------------------------------------------------------
// SMB creates of files

ORVANE_API int create_file_preprocess(int write_access_requested, char** full_path, const char* nlpath,
                                      const char* base_name, ov_perm_ctx_t** perm_ctx, int* file_exists,
                                      uint32_t access_mask, uint32_t create_disposition, uint32_t create_options,
                                      const char* connectpath, ov_connection_private_data_t* private_data) noexcept
{
    // Works on a path the caller has already built. Refusals release it; after a return of 0 it is
    // still the caller's. *file_exists is an answer for the caller and also helps to choose the
    // operation to judge.
    orvane::snapshot::Operation operation;
    if (full_path == nullptr || *full_path == nullptr || file_exists == nullptr) {
        drop(full_path);
        errno = EACCES;
        return -1;
    }
    e_fsop_type_t op = FSOP_INVAL;
    int kind = 0;  // the object's kind for the verdict, from this status
    {
        struct stat st {};
        int status = 0;
        // False means that root was needed and could not be had, and the create is refused. A file
        // that simply does not exist is no failure here, since it may be about to be created.
        if (!status_as_caller_then_root(*full_path, &st, status)) {
            OV_ERROR("%s failed to allocate perm_ctx", __func__);
            drop(full_path);
            errno = EACCES;
            return -1;
        }
        // Taken straight after the status, before a log call can change errno.
        kind = kind_of_status(status, errno, st);
        if (status == 0) {
            *file_exists = 1;
        } else {
            *file_exists = 0;
            // Any failed status counts as "does not exist" for the choice of operation. ENOENT is
            // the ordinary case of a new file and stays silent; other errors are logged.
            if (errno != ENOENT)
                OV_ERROR("%s stat of full_path=%s failed with error=%d reason=%s", __func__, *full_path, errno,
                         std::strerror(errno));
        }
    }

    e_open_mode_t open_mode = OPENMODE_INVALID;
    // Needs *file_exists from the status above, so it cannot move up. Of its two results only op
    // is used: it goes to the verdict, while open_mode is local and ends with this call.
    _get_op_create_file(nlpath, create_disposition, create_options, *file_exists, write_access_requested, &op,
                        &open_mode);
    // An op left unchosen (FSOP_INVAL) is refused by the verdict.
    if (!allowed(private_data, connectpath, nlpath, op, nullptr, nullptr, kind)) {
        OV_ERROR("%s:PERM DENIED path=%s nlpath=%s op=%d create_disposition=0x%0x create_options=0x%x "
                 "access_mask=%u",
                 __func__, *full_path, text(nlpath), static_cast<int>(op), create_disposition, create_options,
                 access_mask);
        drop(full_path);
        errno = EACCES;
        return -1;
    }
    if (!hand_over_root(perm_ctx)) {
        OV_ERROR("%s failed to allocate perm_ctx,  smb_fname->base_name=%s", __func__, text(base_name));
        drop(full_path);
        errno = EACCES;
        return -1;
    }
    return 0;
}

// Writes a create event that carries the user's name, which the one from open_postprocess does
// not. The path remains the caller's.
ORVANE_API void create_file_postprocess(ov_connection_private_data_t* private_data, const char* full_path) noexcept
{
    if (full_path == nullptr)
        return;
    record_change(full_path, nullptr, VFSEVENT__OP_TYPE__OPTYPE_CREATE, VFSEVENT__FS_ELEM_TYPE__FSELEMTYPE_FILE,
                  full_path, user_name(private_data));
}

// ---------------------------------------------------------------------------
// Other operations

ORVANE_API int statvfs_preprocess(const char* connectpath, const char* path,
                                  ov_connection_private_data_t* private_data, ov_perm_ctx_t** perm_ctx) noexcept
{
    orvane::snapshot::Operation operation;
    if (!allowed(private_data, connectpath, path, FSOP_STATVFS)) {
        errno = EACCES;
        return -1;
    }
    // The full path is wanted only for the trace, so it is neither built nor allocated unless that
    // log level is on. The verdict above did not need it.
    if (orvane::log::enabled(10)) {
        char* full_path = get_full_path(connectpath, path);
        OV_TRACE("Enabled statvfs for %s", text(full_path));
        std::free(full_path);
    }
    if (!hand_over_root(perm_ctx)) {
        OV_ERROR("Cannot elevate to root privileges to enforce statvfs permissions, path=%s", text(path));
        return -1;
    }
    return 0;
}

// Takes root for setting a folder's times, unless the thread already runs as root. In that case
// *perm_ctx is not touched, so the caller must have set it to null beforehand:
// ntimes_dir_postprocess takes any other value for a context to give back.
ORVANE_API void ntimes_dir_preprocess(ov_perm_ctx_t** perm_ctx, const char* base_name) noexcept
{
    orvane::snapshot::Operation operation;
    if (perm_ctx == nullptr || orvane::thread_ids::effective_uid() == 0)
        return;
    if (!hand_over_root(perm_ctx))
        OV_ERROR("Cannot elevate perms to enforce ntimes, smb_fname->base_name=%s", text(base_name));
}

// Gives back the root that ntimes_dir_preprocess took. A null context means none was taken. The
// pointer is cleared afterwards, so a second call does nothing.
ORVANE_API void ntimes_dir_postprocess(ov_perm_ctx_t** perm_ctx) noexcept
{
    if (perm_ctx == nullptr || *perm_ctx == nullptr)
        return;
    orvane_vfs_unbecome_root(*perm_ctx);
    *perm_ctx = nullptr;
}

// Returns -1 only when the path cannot be built. Failing to take root is logged and the call still
// returns 0, so a return of 0 does not mean that the thread is root. The caller owns *full_path.
ORVANE_API int ntimes_file_preprocess(char** full_path, const char* connectpath, const char* base_name,
                                      ov_perm_ctx_t** perm_ctx) noexcept
{
    orvane::snapshot::Operation operation;
    if (full_path == nullptr || (*full_path = get_full_path(connectpath, base_name)) == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    // The tests run from left to right, so the change to root is tried only when there is a place
    // for the context and the thread is not root already.
    if (perm_ctx != nullptr && orvane::thread_ids::effective_uid() != 0 && !hand_over_root(perm_ctx))
        OV_ERROR("Cannot elevate perms to enforce ntimes, full_path=%s", *full_path);
    return 0;
}

// A change of times is reported with the same event type as a modified file at close, with the
// user's name. The path is not released.
ORVANE_API void ntimes_file_postprocess(const char* full_path, ov_connection_private_data_t* private_data) noexcept
{
    if (full_path == nullptr)
        return;
    record_change(full_path, nullptr, VFSEVENT__OP_TYPE__OPTYPE_OPEN, VFSEVENT__FS_ELEM_TYPE__FSELEMTYPE_FILE,
                  full_path, user_name(private_data));
    OV_TRACE("%s(%d):wrote VFS event ntimes %s", __func__, __LINE__, full_path);
}

// ---------------------------------------------------------------------------
// Attribute changes and links

ORVANE_API int chattr_preprocess(const char* connectpath, const char* base_name,
                                 ov_connection_private_data_t* private_data, ov_perm_ctx_t** perm_ctx) noexcept
{
    orvane::snapshot::Operation operation;
    if (base_name == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // Samba retries a refused change of attributes or times as root when
    // the descriptor it shows grants write access (it grants everything);
    // the verdict stays the connection user's.
    const uid_t user = private_data != nullptr ? private_data->refresh_creds.euid : 0;
    bool may;
    // A switch is needed only when the thread is root on behalf of someone else. With effective
    // uid 0 and a connection user of 1000 the verdict is asked as 1000; if the connection's user
    // is 0 too, or there is no connection, it is asked as the thread stands.
    if (orvane::thread_ids::effective_uid() == 0 && user != 0) {
        // Lives just for this one verdict. The block ends before hand_over_root is called, so root
        // is not requested while the thread acts as the user.
        AsUser as_user(user);
        may = allowed(private_data, connectpath, base_name, FSOP_CHMOD);
    } else {
        may = allowed(private_data, connectpath, base_name, FSOP_CHMOD);
    }
    if (!may) {
        OV_LOG(2, "%s: no write rights to change the attributes or times of %s", __func__, base_name);
        errno = EACCES;
        return -1;
    }
    if (!hand_over_root(perm_ctx)) {
        OV_ERROR("%s: cannot switch to root to change %s", __func__, base_name);
        errno = EACCES;
        return -1;
    }
    return 0;
}

// Judges access to an object's data and leaves root alone. *kind goes both ways: a caller that
// already knows FSTYPE_FILE or FSTYPE_FOLDER saves the status call, and otherwise the kind found
// is stored there for later use.
ORVANE_API int object_data_verdict(ov_connection_private_data_t* private_data, const char* connectpath,
                                   const char* base_name, int* kind, int write) noexcept
{
    orvane::snapshot::Operation operation;
    if (base_name == nullptr || kind == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (*kind != FSTYPE_FILE && *kind != FSTYPE_FOLDER) {
        char* full_path = get_full_path(connectpath, base_name);
        if (full_path == nullptr) {
            errno = ENOMEM;
            return -1;
        }
        struct stat st {};
        int status = -1;
        // A failed switch to root and a failed status both end as FSTYPE_DOES_NOT_EXIST. For
        // reading, such an object is then judged by its own name, just as a file is.
        const bool taken = status_as_caller_then_root(full_path, &st, status);
        std::free(full_path);
        *kind = !taken || status != 0 ? FSTYPE_DOES_NOT_EXIST : S_ISDIR(st.st_mode) ? FSTYPE_FOLDER : FSTYPE_FILE;
    }
    bool may;
    // Writing is judged in the same way for files and folders; the kind matters only for reading.
    if (write != 0) {
        // The rights that changing the object's attributes needs.
        may = allowed(private_data, connectpath, base_name, FSOP_CHMOD);
    } else if (*kind == FSTYPE_FOLDER) {
        // A folder's data is read as a file in it would be: Read on the
        // folder, which navigation alone does not give.
        char inside[PATH_MAX];
        // For the folder docs the name becomes docs/:data, 10 characters. snprintf returns the
        // length the full text would need, so a value of PATH_MAX or more means it was cut; may is
        // then false and the cut name is not judged.
        const int len = std::snprintf(inside, sizeof inside, "%s/%s", base_name, kFolderDataName);
        may = len > 0 && static_cast<size_t>(len) < sizeof inside &&
              allowed(private_data, connectpath, inside, FSOP_OPEN_READ, nullptr, nullptr, FSTYPE_FILE);
    } else {
        may = allowed(private_data, connectpath, base_name, FSOP_OPEN_READ);
    }
    if (!may) {
        OV_LOG(2, "%s: no rights to %s the data of %s", __func__, write != 0 ? "write" : "read", base_name);
        errno = EACCES;
        return -1;
    }
    return 0;
}

ORVANE_API int link_preprocess(const char* connectpath, const char* old_base_name, const char* new_base_name,
                               char** new_full_path, ov_connection_private_data_t* private_data,
                               ov_perm_ctx_t** perm_ctx) noexcept
{
    // Needs two rights, one on each name, and makes sure first that the source is a regular file.
    // After a return of 0 the caller owns *new_full_path, which link_postprocess can then report;
    // the source's full path stays internal.
    orvane::snapshot::Operation operation;
    if (new_full_path == nullptr || old_base_name == nullptr || new_base_name == nullptr) {
        errno = EINVAL;
        return -1;
    }
    *new_full_path = nullptr;
    char* old_full_path = get_full_path(connectpath, old_base_name);
    // The second path is built only if the first one was. Whichever fails, *new_full_path is null,
    // so releasing the old path is all the cleanup needed.
    if (old_full_path == nullptr || (*new_full_path = get_full_path(connectpath, new_base_name)) == nullptr) {
        std::free(old_full_path);
        errno = ENOMEM;
        return -1;
    }
    struct stat st {};
    int rc;
    {
        Root root;
        // lstat does not follow a symbolic link, so a link given as the source is seen as a link
        // and fails the S_ISREG test below. If root cannot be taken, rc is -1 and the request is
        // refused in the same place.
        rc = root ? lstat(old_full_path, &st) : -1;
    }
    // Only the lstat needed this path; the verdicts use names relative to the share. Root has
    // ended with the block above, so it does not cover them.
    std::free(old_full_path);
    // The source must be a file the user may write and delete (the unlink
    // rule), the new name one the user may create.
    if (rc != 0 || !S_ISREG(st.st_mode) || !allowed(private_data, connectpath, old_base_name, FSOP_OPEN_WRITE) ||
        !allowed(private_data, connectpath, new_base_name, FSOP_CREATE)) {
        // One refusal serves all the cases: no status, not a regular file, no right on the source,
        // no right on the new name. The caller gets EACCES for each, and the log does not tell
        // them apart.
        OV_ERROR("%s: link of %s as %s refused", __func__, old_base_name, new_base_name);
        drop(new_full_path);
        errno = EACCES;
        return -1;
    }
    if (!hand_over_root(perm_ctx)) {
        OV_ERROR("%s: cannot switch to root to link %s", __func__, *new_full_path);
        drop(new_full_path);
        errno = EACCES;
        return -1;
    }
    return 0;
}

// A new link is reported as the creation of a file under its new name. The source's name gets no
// event, and the path is left to the caller.
ORVANE_API void link_postprocess(const char* new_full_path, ov_connection_private_data_t* private_data) noexcept
{
    if (new_full_path == nullptr)
        return;
    record_change(new_full_path, nullptr, VFSEVENT__OP_TYPE__OPTYPE_CREATE, VFSEVENT__FS_ELEM_TYPE__FSELEMTYPE_FILE,
                  new_full_path, user_name(private_data));
}

}  // extern "C"
