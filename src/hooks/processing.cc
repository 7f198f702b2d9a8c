// The processing functions the VFS module calls around every SMB file
// operation: the checks before it (the path verdict, fixed folders, names
// that may not be deleted) and the records after it (change events, audit
// events, the modifying-user mark).
//
// A pre-processing function that allows an operation switches the process to
// root and hands the context back to the caller, which performs the
// operation and switches back. Root taken for a step inside a function (the
// status of an object, an extended attribute) is given back before the
// function returns, on every path. A refusal frees every full path the
// function built or was given to own and leaves the caller's pointer null.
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
#include "common/thread_ids.h"
#include "common/privilege.h"
#include "enforce/own_entries.h"
#include "events/config_block.h"
#include "events/event_records.h"
#include "orvane/audit.h"
#include "orvane/events.h"
#include "orvane/lib_config.h"
#include "orvane/map_slots.h"
#include "orvane/perm_utils.h"
#include "vfs_event.pb-c.h"

namespace orvane::hooks {
namespace {

// The account name comes from the build through ORVANE_RESERVED_USER; set_reserved_user_uid turns
// it into a uid at run time.
constexpr char kReservedUser[] = ORVANE_RESERVED_USER;
constexpr char kSharedPrefix[] = "Shared";
// The array's size counts the closing NUL, so one is taken off: "Shared" occupies 7 bytes and
// gives a prefix length of 6. kPrivatePrefixLen is derived the same way and gives 8.
constexpr size_t kSharedPrefixLen = sizeof kSharedPrefix - 1;
constexpr char kPrivate[] = "Private";
constexpr char kPrivatePrefix[] = "Private/";
constexpr size_t kPrivatePrefixLen = sizeof kPrivatePrefix - 1;

// Passing a null pointer to a %s conversion is undefined, so names that may be null go through
// this before they reach a log line.
const char* text(const char* s) { return s != nullptr ? s : "(null)"; }

// Frees a full path the function owns and clears the caller's pointer.
void drop(char** full_path)
{
    // A null outer pointer is accepted because several functions refuse before they have checked
    // that argument. An inner null is harmless too, since free ignores it, and clearing the
    // pointer makes a second drop of the same path do nothing.
    if (full_path != nullptr) {
        std::free(*full_path);
        *full_path = nullptr;
    }
}

// Switches to root for the caller's operation and hands the switch over.
bool hand_over_root(ov_perm_ctx_t** perm_ctx) { return raise_permissions(perm_ctx) == 1; }

// The verdict of `op` on a share-relative name for the connection's user.
bool allowed(ov_connection_private_data_t* pd, const char* connectpath, const char* name, e_fsop_type_t op,
             int* is_nav = nullptr, e_vfs_enforce_perms_t* result = nullptr)
{
    // Starts at zero so that the caller's is_nav gets a defined value even when there is no
    // connection data and the enforcement call below is skipped.
    int nav = 0;
    // Without connection data there is no group map to judge by, so the result becomes
    // OVPERMS_INVALID_ARGS, which the last line turns into a refusal. Callers can therefore pass a
    // null pd and still get a plain "no".
    const e_vfs_enforce_perms_t r =
        pd != nullptr ? vfs_enforce_perms(connectpath, name, op, &pd->groupmap, 0, &nav) : OVPERMS_INVALID_ARGS;
    if (is_nav != nullptr)
        *is_nav = nav;
    // The exact verdict is handed out for callers that want more than yes or no;
    // fdopendir_preprocess prints it in its refusal line.
    if (result != nullptr)
        *result = r;
    // One value alone permits the operation. Every other result, whether a denial or a failed
    // evaluation, reads as a refusal.
    return r == OVPERMS_HAS_PERMS;
}

// Non-administrators may not delete or rename fixed folders under Shared.
bool fixed_folder_rule_applies(const ov_connection_private_data_t* pd, const char* name)
{
    // All the conditions must hold: connection data present, the user not an administrator, and a
    // share-relative name that starts with the six bytes "Shared". "Shared/Docs" qualifies,
    // "Private/ann" does not. This only says whether the mark matters; the callers then read the
    // mark itself with is_fixed_folder.
    return pd != nullptr && pd->groupmap.admin == 0 && name != nullptr &&
           std::strncmp(name, kSharedPrefix, kSharedPrefixLen) == 0;
}

// The user database entry of a name or uid, in a buffer that grows when the
// entry does not fit.
struct UserEntry {
    // The string members of this structure point into `storage`, so the two must stay together.
    // Resizing or freeing the buffer after a successful lookup would leave those pointers
    // dangling.
    passwd pw{};
    std::vector<char> storage;
};

// Looks the user up by name and returns true only when an entry was found. The buffer is enlarged
// fourfold after each attempt that was too small: from 512 the sizes are 512, 2048, 8192 and
// 32768; from 4096 they end at 262144. After four attempts the lookup gives up and returns false.
bool lookup_user(const char* name, size_t initial_size, UserEntry& entry)
{
    if (name == nullptr)
        return false;
    size_t size = initial_size;
    for (int attempt = 0; attempt < 4; ++attempt, size *= 4) {
        // The exported callers are noexcept, so an allocation failure that escaped from here would
        // end the process. It is turned into an ordinary failed lookup instead.
        try {
            entry.storage.resize(size);
        } catch (const std::bad_alloc&) {
            return false;
        }
        passwd* found = nullptr;
        const int err = getpwnam_r(name, &entry.pw, entry.storage.data(), entry.storage.size(), &found);
        // ERANGE is the one error that a larger buffer can cure; any other outcome ends the loop
        // at once.
        if (err == ERANGE)
            continue;
        // getpwnam_r reports an unknown user by returning 0 with a null result pointer, so a zero
        // return alone does not prove that `entry` was filled.
        return err == 0 && found != nullptr;
    }
    return false;
}

// The map is keyed by path: a folder renamed or moved would leave its own
// entries behind and inherit those of its new place. Non-administrators may
// rename only folders that have none, nor any folder below them.
bool keeps_its_permissions(const ov_connection_private_data_t* pd, const char* name)
{
    // Administrators skip the lookup. Missing connection data passes here as well, but
    // rename_preprocess asks `allowed` afterwards, and that refuses a null pd.
    if (pd == nullptr || pd->groupmap.admin != 0)
        return true;
    char* normalized = normalize_path(name);
    // Only names below Shared are looked up in the map; the seven compared bytes include the slash
    // and ignore letter case, so "SHARED/Docs" is looked up and "Shared" by itself is not. A name
    // elsewhere in the share counts as having no entries.
    const bool in_shared = normalized != nullptr && strncasecmp(normalized, "shared/", 7) == 0;
    const enforce::OwnEntries entries = in_shared ? enforce::folder_tree_entries(normalized) : enforce::OwnEntries::none;
    std::free(normalized);
    // The test is for `none` exactly, so whatever else the lookup answers stops the rename.
    return entries == enforce::OwnEntries::none;
}

// Device and inode are kept together because an inode number is unique only within its own file
// system. rename_preprocess fills this from the source's status and replacing_allowed compares it
// with the target's.
struct FileId {
    dev_t dev;
    ino_t ino;
};

// A rename onto an existing object removes that object: the checks of
// removing it apply (names that may not be deleted, fixed folders, the
// right to remove a folder or a file). The object is the source itself
// when both names lead to it (a change of letter case).
bool replacing_allowed(ov_connection_private_data_t* pd, const char* connectpath, const char* name,
                       const char* full_path, FileId source)
{
    struct stat st {};
    int rc;
    {
        // Root lasts only for this block. The verdicts further down are asked after it has been
        // given back, with the thread's identity as the caller left it.
        Root root;
        if (!root)
            return false;
        // The status is that of the name itself and not of what a link points to, because a rename
        // replaces the link and leaves its target alone.
        rc = lstat(full_path, &st);
    }
    if (rc != 0)
        return errno == ENOENT || errno == ENOTDIR;
    if (st.st_dev == source.dev && st.st_ino == source.ino)
        return true;
    // This comes before the object's kind is considered, so the protected names Private and
    // Private/<name> cannot be replaced by a rename whatever stands there.
    if (!is_deleteable(name))
        return false;
    // Everything that is not a directory takes this way, including a link to a directory, because
    // the status above does not follow links.
    if (!S_ISDIR(st.st_mode))
        return allowed(pd, connectpath, name, FSOP_OPEN_WRITE);  // the unlink rule
    // The attribute is read only when the rule applies to this user and name. A mark that could
    // not be read (FOLDER_EACCES) refuses just as a present one does, since only NOT_FIXED_FOLDER
    // lets the rename go on.
    if (fixed_folder_rule_applies(pd, name) && is_fixed_folder(full_path) != NOT_FIXED_FOLDER) {
        OV_ERROR("Denying a rename onto the fixed folder %s for a non-admin user", full_path);
        return false;
    }
    return allowed(pd, connectpath, name, FSOP_RMDIR);
}

// One change of the share: its event, made as the user (it records who made
// the change), and, when `marked` is given, the modifying-user mark on that
// object. Both are written as root, under one switch.
void record_change(const char* path, const char* rename_path, VFSEvent__OpType optype, VFSEvent__FsElemType type,
                   const char* marked = nullptr, const char* username = nullptr)
{
    orvane::thread_ids::KnownIdentity known_identity;
    // The message takes non-const strings, hence the casts below. It only borrows the caller's
    // paths, and nothing here frees them, so they must stay valid until this function returns.
    VFSEvent event = VFSEVENT__INIT;
    event.path = const_cast<char*>(path);
    event.rename_path = const_cast<char*>(rename_path);
    pop_vfs_event(&event);
    event.optype = optype;
    event.fselem_type = type;
    // Declared after pop_vfs_event on purpose: raising root any earlier would have the event
    // filled in under root's identity instead of the user's. It then stays in force to the end of
    // the function and covers both the event and the mark.
    Root root;
    send_modify_vfs_event(&event);
    // The result is not used: a failed mark is logged by the callee and the event, already sent,
    // stands. Operations that remove the object pass no `marked`, as there is nothing left to
    // carry it.
    if (marked != nullptr)
        set_xattr_modifying_user(marked, username);
}

// Returns the name stored with the connection, not a copy, so it lives no longer than the
// connection data. The null returned without a connection makes set_xattr_modifying_user answer -1
// and write no mark, while the change event is still sent.
const char* user_name(const ov_connection_private_data_t* pd)
{
    return pd != nullptr ? pd->user_name_as_passed_in : nullptr;
}

// Reports a read of `path` with the size from a status the caller has already taken; no status is
// taken here, so `st` must be filled in. The callers send it only for regular files, which a
// zeroed status does not show.
void send_audit_event(const char* path, const char* remote_hostname, const struct stat& st,
                      const ov_connection_private_data_t* pd)
{
    AuditEvent event = AUDIT_EVENT__INIT;
    event.path = const_cast<char*>(path);
    event.ip_address = const_cast<char*>(remote_hostname);
    event.size = static_cast<uint64_t>(st.st_size);
    pop_audit_event(&event);
    // The uid is the one connect_preprocess stored for the connection, not the thread's present
    // one, which may be root at this point. Without connection data 0 is sent.
    send_audit_vfs_event(&event, pd != nullptr ? pd->refresh_creds.euid : 0);
}

}  // namespace
}  // namespace orvane::hooks

using namespace orvane;
using namespace orvane::hooks;

extern "C" {

// ---------------------------------------------------------------------------
// Helpers

ORVANE_API int raise_permissions(ov_perm_ctx_t** perm_ctx) noexcept
{
    orvane::thread_ids::KnownIdentity known_identity;
    // Already being root is a success that creates no switch, and *perm_ctx is left exactly as it
    // was. A caller has to set it to null beforehand if it wants to tell afterwards whether there
    // is a switch to undo.
    if (orvane::thread_ids::effective_uid() == 0)
        return 1;
    // The out pointer is needed only now that a real switch has to be made: without a place to
    // hand the context to, nobody could switch back. EACCES set here is also the errno of those
    // callers that return -1 after hand_over_root without setting their own.
    if (perm_ctx == nullptr) {
        errno = EACCES;
        return 0;
    }
    Root root;
    // Handing over takes the switch away from the local object, which would otherwise give root
    // back when this function returns. From here on the caller has to end it with the context.
    ov_perm_ctx_t* handed = root ? root.hand_over() : nullptr;
    if (handed == nullptr) {
        errno = EACCES;
        return 0;
    }
    *perm_ctx = handed;
    return 1;
}

ORVANE_API int _check_if_special_user(const char* account_name) noexcept
{
    if (is_computer_name(account_name)) {
        OV_LOG(3, "%s: account_name=%s is a computer acct", __func__, text(account_name));
        return 1;
    }
    OV_LOG(10, "%s: account_name=%s is NOT a computer acct", __func__, text(account_name));
    return 0;
}

// Maps POSIX open flags to the mode that open_preprocess takes. The order of the tests decides for
// combined flags: O_CREAT|O_TRUNC|O_WRONLY is a write, O_CREAT|O_RDWR a create, O_RDONLY|O_APPEND
// a write, and plain O_RDONLY a read.
ORVANE_API e_open_mode_t mode2orvanemode(int flags) noexcept
{
    // Truncation is tested first because it changes an existing file's content, so it counts as a
    // write even when O_CREAT is set too.
    if ((flags & O_TRUNC) != 0) {
        OV_LOG(10, "mode2orvanemode O_TRUNC set returning OPENMODE_WRITE");
        return OPENMODE_WRITE;
    }
    if ((flags & O_CREAT) != 0)
        return OPENMODE_CREATE;
    // The access mode is a field of its own and not a set of bits: O_RDONLY is zero and cannot be
    // tested with a bare AND, so the field is masked out and compared.
    if ((flags & O_ACCMODE) != O_RDONLY || (flags & O_APPEND) != 0)
        return OPENMODE_WRITE;
    return OPENMODE_READ;
}

// Resolves the reserved account once and gives its uid to the event code. When the account cannot
// be found the failure is logged and the uid held there is left as it was.
ORVANE_API void set_reserved_user_uid(void) noexcept
{
    UserEntry entry;
    if (!lookup_user(kReservedUser, 512, entry)) {
        OV_ERROR("Error: Could not determine orvane reserved user %s info", kReservedUser);
        return;
    }
    events::set_reserved_uid(entry.pw.pw_uid);
}

// Has three answers, and callers must choose what the third means to them: FIXED_FOLDER for a
// present, empty mark, NOT_FIXED_FOLDER for an object without one, and FOLDER_EACCES when the
// question could not be answered. It takes root for itself, so it may be called under the user's
// identity.
ORVANE_API fixed_folder_res is_fixed_folder(const char* full_path) noexcept
{
    OV_LOG(1, "%s : checking %s for FF", __func__, text(full_path));
    if (full_path == nullptr)
        return FOLDER_EACCES;
    // Both results are carried out of the block below, because giving root back at its end may
    // change errno before it is looked at.
    ssize_t n;
    int err;
    {
        Root root;
        if (!root) {
            OV_ERROR("%s : failed to allocate perm_ctx", __func__);
            return FOLDER_EACCES;
        }
        // The marker is read off the folder itself, never through a link.
        char value;
        // The mark is an attribute with an empty value, so success with length 0 is what counts.
        // One byte of room is enough to tell the rest apart: a one-byte value returns 1, a longer
        // one fails with ERANGE, and both end as FOLDER_EACCES.
        n = lgetxattr(full_path, XATTR_FIXED_FOLDER, &value, sizeof value);
        err = errno;
    }
    if (n == 0) {
        OV_LOG(1, "%s : %s is a Fixed Folder", __func__, full_path);
        return FIXED_FOLDER;
    }
    // ENODATA means that the object is there but carries no such attribute. A missing object fails
    // with another error and is not reported as "not fixed".
    if (n < 0 && err == ENODATA) {
        OV_LOG(1, "%s : %s is NOT a Fixed Folder", __func__, full_path);
        return NOT_FIXED_FOLDER;
    }
    OV_ERROR("%s : failed to get xattr %s of %s folder errno %d", __func__, XATTR_FIXED_FOLDER, full_path,
             n < 0 ? err : 0);
    return FOLDER_EACCES;
}

// Stores the name without its closing NUL, so a reader has to go by the attribute's length.
// Returns 0 on success and -1 otherwise, including for a null path or name, which is how a change
// without a known user stays unmarked.
ORVANE_API int set_xattr_modifying_user(const char* full_path, const char* username) noexcept
{
    OV_LOG(1, "%s username = [%s], path = [%s]", __func__, text(username), text(full_path));
    if (full_path == nullptr || username == nullptr)
        return -1;
    // Held until the return, so that errno in the log line below is still the one from the
    // attribute call. Under record_change root is already in force and this is a nested switch.
    Root root;
    if (!root) {
        OV_ERROR("%s failed to allocate perm_ctx", __func__);
        return -1;
    }
    // Replaced when present, created when not; a link is not followed, so
    // root never marks a file outside the share through one.
    const int res = lsetxattr(full_path, XATTR_MODIFYING_USER, username, std::strlen(username), 0);
    if (res != 0)
        OV_ERROR("%s username = [%s], path = [%s], res=[%d], errno=[%d]", __func__, username, full_path, res, errno);
    return res;
}

// Judges the name alone, without touching the file system, and expects it relative to the share.
// "Private" and "Private/ann" give 0, "Private/ann/a.txt" gives 1, and so does any name outside
// Private. "Private/" with nothing after it gives 0.
ORVANE_API int is_deleteable(const char* path_to_delete) noexcept
{
    // A null name is not held back here; the checks that follow in the callers have to deal with
    // it.
    if (path_to_delete == nullptr)
        return 1;
    if (std::strcmp(path_to_delete, kPrivate) == 0)
        return 0;
    // A user's own folder, Private/<name>, cannot be deleted; what it holds
    // can. The name's first byte is not looked at, so "Private//x" counts as
    // a user's folder too.
    if (std::strncmp(path_to_delete, kPrivatePrefix, kPrivatePrefixLen) == 0) {
        const char* name = path_to_delete + kPrivatePrefixLen;
        // The search for a further slash starts one byte into the name. The test for an empty name
        // keeps it from starting beyond the closing NUL.
        if (std::strchr(name[0] != '\0' ? name + 1 : name, '/') != nullptr)
            return 1;
        OV_ERROR("%s:  path_to_delete=%s not allowed", __func__, path_to_delete);
        return 0;
    }
    return 1;
}

// Tells a move from a rename by comparing the parent folders: 0 when they are the same, 1 when
// they differ, -1 when that cannot be decided. "Shared/a" to "Shared/b" gives 0; "Shared/a" to
// "Shared/x/a" gives 1, the parents having one and two components. rename_preprocess picks the
// rights it asks for by this answer.
ORVANE_API int is_amove(const char* src_fsobj, const char* dst_fsobj) noexcept
{
    if (src_fsobj == nullptr || dst_fsobj == nullptr) {
        OV_ERROR("Invalid src or dest name, src %s dst %s", text(src_fsobj), text(dst_fsobj));
        return -1;
    }
    char* src_parent = parent_dir_from_path(src_fsobj);
    if (src_parent == nullptr) {
        OV_ERROR("Invalid parent src %s", src_fsobj);
        return -1;
    }
    char* dst_parent = parent_dir_from_path(dst_fsobj);
    if (dst_parent == nullptr) {
        OV_ERROR("Invalid parent dst %s", dst_fsobj);
        std::free(src_parent);
        return -1;
    }
    // The share root, the parent of a top-level name, has no components.
    path_array_t* src = nullptr;
    path_array_t* dst = nullptr;
    // Stays -1 through both conversion failures below, so only the branch that really compares can
    // report 0 or 1.
    int result = -1;
    const size_t src_len = std::strlen(src_parent);
    const size_t dst_len = std::strlen(dst_parent);
    get_path_elem_smb4(src_parent, static_cast<unsigned>(src_len), &src);
    OV_TRACE("%s: get_path_elem_smb4: src=%p num_elements=%d", __func__, static_cast<void*>(src),
             src != nullptr ? static_cast<int>(src->num_elems) : 0);
    get_path_elem_smb4(dst_parent, static_cast<unsigned>(dst_len), &dst);
    // A null array is ambiguous: for an empty parent, the share root, it simply means no
    // components, and for a non-empty one it means the conversion failed. The length tells the two
    // apart.
    if (src_len > 0 && src == nullptr) {
        OV_ERROR("Could not convert src path %s", src_parent);
    } else if (dst_len > 0 && dst == nullptr) {
        OV_ERROR("Could not convert dst path %s", dst_parent);
    } else {
        const uint32_t src_count = src != nullptr ? src->num_elems : 0;
        const uint32_t dst_count = dst != nullptr ? dst->num_elems : 0;
        // Parents of different depth cannot be the same folder. For two top-level names both
        // counts are 0, the loop does not run, and the result is a rename.
        result = src_count == dst_count ? 0 : 1;
        // Components are compared pairwise by stored hash and length, not by text, and the loop
        // ends at the first difference. The equal counts established above keep the index valid
        // for both arrays.
        for (uint32_t i = 0; result == 0 && i < src_count; ++i) {
            const path_elems_t* a = src->elems[i];
            const path_elems_t* b = dst->elems[i];
            if (a->hashval != b->hashval || a->len != b->len)
                result = 1;
        }
    }
    // Reached from every branch, so an array that was converted is released even when the other
    // one failed, and one or both pointers may still be null here.
    cleanup_path_array_smb4(&src);
    cleanup_path_array_smb4(&dst);
    std::free(src_parent);
    std::free(dst_parent);
    return result;
}

ORVANE_API void _get_op_create_file(const char* nlpath, uint32_t create_disposition, uint32_t create_options,
                                    int file_exists, int write_access_requested, e_fsop_type_t* op,
                                    e_open_mode_t* open_mode) noexcept
{
    // Holds the log text of the case that was taken. It stays null when no operation was chosen,
    // and then nothing is logged.
    const char* choice = nullptr;
    // Turns an SMB create disposition into the operation to be judged and the open mode. Some
    // cases write `op` or neither output, so the caller must set both beforehand;
    // create_file_preprocess starts with FSOP_INVAL, which its verdict refuses.
    switch (create_disposition) {
    case 0:  // FILE_SUPERSEDE
        *open_mode = OPENMODE_WRITE;
        *op = file_exists ? FSOP_OPEN_WRITE : FSOP_CREATE;
        choice = file_exists ? "got FILE_SUPERSEDE setting FSP_OP=FSOP_WRITE as file exists and write is requested"
                             : "got FILE_SUPERSEDE setting FSP_OP=FSOP_CREATE as file does not exist.";
        break;
    case 1:  // FILE_OPEN
        // Plain opening is the one disposition where the requested access decides. The others can
        // create or change a file, so they are judged as a create or a write whatever access was
        // asked for.
        if (write_access_requested) {
            *open_mode = OPENMODE_WRITE;
            *op = FSOP_OPEN_WRITE;
            choice = "got FILE_OPEN  setting FSP_OP=FSOP_OPEN_WRITE";
        } else {
            *open_mode = OPENMODE_READ;
            *op = FSOP_OPEN_READ;
            choice = "got FILE_READ  setting FSP_OP=FSOP_OPEN_READ";
        }
        break;
    // The file's existence is not considered: the disposition demands a new file, so the right to
    // create is what gets judged.
    case 2:  // FILE_CREATE
        *open_mode = OPENMODE_WRITE;
        *op = FSOP_CREATE;
        choice = "got FILE_CREATE setting FSP_OP=FSOP_CREATE";
        break;
    case 3:  // FILE_OPEN_IF
    case 5:  // FILE_OVERWRITE_IF
        *open_mode = OPENMODE_WRITE;
        *op = file_exists ? FSOP_OPEN_WRITE : FSOP_CREATE;
        choice = !file_exists ? "got FILE_OPEN_IF setting FSP_OP=FSOP_CREATE as file does not exist."
                 : create_disposition == 3
                     ? "got FILE_OPEN_IF setting FSP_OP=FSOP_WRITE as file exists and write is requested"
                     : "got FILE_OVERWRITE_IF setting FSP_OP=FSOP_WRITE as file exists and write is requested";
        break;
    case 4:  // FILE_OVERWRITE: only an existing file can be overwritten
        *open_mode = OPENMODE_WRITE;
        // With no file there is nothing to overwrite, so `op` keeps the caller's initial value.
        // With FSOP_INVAL as that value the request ends in a refusal.
        if (file_exists) {
            *op = FSOP_OPEN_WRITE;
            choice = "got FILE_OVERWRITE setting FSP_OP=FSOP_WRITE as file exists and write is requested";
        }
        break;
    // An unknown disposition changes neither output, which again leaves the decision to the
    // caller's initial values.
    default:
        break;
    }
    if (choice != nullptr)
        OV_LOG(5, "%s:%d(%s) orvane:%s ENTRY path=%s is file create_disposition=0x%0x create_options=0x%x%s", __FILE__,
               __LINE__, __func__, __func__, text(nlpath), create_disposition, create_options, choice);
}

// ---------------------------------------------------------------------------
// Connection

ORVANE_API int connect_preprocess(const char* user, ov_connection_private_data_t* private_data, int audit_enabled,
                                  int* number_of_connected_users) noexcept
{
    orvane::thread_ids::KnownIdentity known_identity;
    if (private_data == nullptr)
        return -1;
    OV_TRACE("Calling init_tlb ");
    // Whatever table the connection data still holds is destroyed before a new one is made, so
    // verdicts cached under an earlier connection do not carry over.
    destroy_tlb(&private_data->vfs_table_cache);
    init_tlb(&private_data->vfs_table_cache);
    OV_TRACE("After calling init_tlb ");

    if (init_perm_map_semaphore() == -1) {
        OV_ERROR("init_perm_map_semaphore FAILED ");
        return -1;
    }
    const time_t now = time(nullptr);
    UserEntry entry;
    // The user must resolve before anything is counted or stored: a failure here leaves the number
    // of connected users and the stored uid untouched.
    if (!lookup_user(user, 4096, entry)) {
        OV_ERROR("Error: cound not resolve user %s", text(user));
        return -1;
    }
    OV_ERROR("audit level is %d", audit_enabled);
    if (audit_enabled != 0)
        init_audit_buffer();

    // The counter is optional. It is raised only after all the checks that can refuse the
    // connection, so a refused one is not counted.
    int connected = 0;
    if (number_of_connected_users != nullptr)
        connected = ++*number_of_connected_users;
    OV_ERROR("orvane_connect: pid=%d (user=%s) current number of connected users=%d", static_cast<int>(getpid()), user,
             connected);

    // Both maps get the same moment as their last refresh. The uid stored beside them is what
    // later stands for the connection's user in audit events and in chattr_preprocess, even while
    // the thread runs as root.
    private_data->refresh_creds.permmap_refresh = now;
    private_data->refresh_creds.groupmap_refresh = now;
    private_data->refresh_creds.euid = entry.pw.pw_uid;
    OV_LOG(10, "%s: sending uid=%u", __func__, static_cast<unsigned>(entry.pw.pw_uid));
    // Done last, when the uid and the refresh times are already in place.
    reset_groupmap(private_data);
    return 0;
}

ORVANE_API void disconnect_preprocess(ov_connection_private_data_t* private_data, int audit_enabled) noexcept
{
    orvane::thread_ids::KnownIdentity known_identity;
    if (private_data != nullptr) {
        destroy_tlb(&private_data->vfs_table_cache);
        // The trustee set's group list is the connection's own copy.
        std::free(private_data->groupmap.gids);
        // Pointer and count are cleared together, so a second disconnect frees nothing twice and
        // no reader finds a count without its list.
        private_data->groupmap.gids = nullptr;
        private_data->groupmap.num_sup_gids = 0;
    }
    // Staged events are flushed even without connection data. Audit events have their own buffer,
    // which is flushed only when auditing is on, matching its setup in connect_preprocess.
    flush_staging_buffer();
    if (audit_enabled != 0)
        flush_audit_buffer();
}

// ---------------------------------------------------------------------------
// Directories

ORVANE_API int fdopendir_preprocess(const char* connectpath, const char* fname, int delete_access,
                                    ov_connection_private_data_t* private_data, int* is_nav,
                                    ov_perm_ctx_t** perm_ctx) noexcept
{
    orvane::thread_ids::KnownIdentity known_identity;
    // This path serves the fixed-folder check and the log lines only, so it is freed on success as
    // well and the caller never sees it. A null connectpath or fname also ends here, because
    // get_full_path answers null for it.
    char* full_path = get_full_path(connectpath, fname);
    if (full_path == nullptr) {
        OV_ERROR("%s: unable to allocate full_path, fname=%s", __func__, text(fname));
        errno = ENOMEM;
        return -1;
    }
    OV_LOG(2, "%s checking for FF %s", __func__, full_path);
    // Opening a folder with the right to delete is treated like deleting it, so the fixed-folder
    // rule has to be settled before the ordinary verdict is asked.
    if (delete_access != 0) {
        if (fixed_folder_rule_applies(private_data, fname)) {
            const fixed_folder_res ff = is_fixed_folder(full_path);
            if (ff == FIXED_FOLDER)
                OV_ERROR("%s: Fixed Folder, non admin user for folder %s Deny Delete", __func__, full_path);
            // An unreadable mark refuses too; only a clear NOT_FIXED_FOLDER goes on to the
            // verdict. The log line above is limited to folders that are known to be fixed.
            if (ff != NOT_FIXED_FOLDER) {
                drop(&full_path);
                errno = EACCES;
                return -1;
            }
        } else if (private_data != nullptr && private_data->groupmap.admin != 0) {
            OV_LOG(2, "%s Allowing delete for admin, bypassing the fixed-folder check for %s", __func__, full_path);
        }
    }
    e_vfs_enforce_perms_t result;
    if (!allowed(private_data, connectpath, fname, FSOP_OPENDIR, is_nav, &result)) {
        OV_ERROR("%s: EACCESS full_path=%s fname=%s retval=%d", __func__, full_path, fname, static_cast<int>(result));
        // The path is freed before errno is set, since the clean-up could otherwise overwrite the
        // value the caller reads. The refusals in the other functions keep to the same order.
        drop(&full_path);
        errno = EACCES;
        return -1;
    }
    // errno is not set in this branch: raise_permissions has set it to EACCES.
    if (!hand_over_root(perm_ctx)) {
        OV_ERROR("%s: EACCESS Failed fdopendir, due to inablity to enforce permissions, fname=%s", __func__, fname);
        drop(&full_path);
        return -1;
    }
    drop(&full_path);
    return 0;
}

ORVANE_API int opendir_preprocess(const char* fname, const char* cwd, const char* connectpath, char** nlpath,
                                  ov_perm_ctx_t** perm_ctx, ov_connection_private_data_t* private_data,
                                  int* is_nav) noexcept
{
    orvane::thread_ids::KnownIdentity known_identity;
    if (nlpath == nullptr || fname == nullptr || connectpath == nullptr) {
        errno = EINVAL;
        return -1;
    }
    *nlpath = nullptr;
    const char* name = fname;
    // "." names the current directory, judged by its place in the share.
    if (std::strcmp(fname, ".") == 0 && cwd != nullptr && std::strcmp(cwd, connectpath) != 0) {
        // With the share at "/data/share" the length is 11. A current directory of
        // "/data/share/Shared/Docs" has its slash at index 11 and yields "Shared/Docs";
        // "/data/share2" has a '2' there and is refused. When the current directory is the share
        // root itself, this block is skipped and the name stays ".".
        const size_t root_len = std::strlen(connectpath);
        // Comparing the prefix alone would accept a sibling folder whose name merely begins like
        // the share's, so the next byte must be a slash.
        if (std::strncmp(cwd, connectpath, root_len) != 0 || cwd[root_len] != '/') {
            OV_ERROR("%s: current directory %s is outside the share %s", __func__, cwd, connectpath);
            errno = EACCES;
            return -1;
        }
        // Points into the caller's cwd, just past the slash; the copy made below is what makes the
        // name outlive it.
        name = cwd + root_len + 1;
    }
    *nlpath = strdup(name);
    if (*nlpath == nullptr) {
        OV_ERROR("%s: unable to allocate full_path, fname=%s", __func__, fname);
        errno = ENOMEM;
        return -1;
    }
    // The verdict is asked for the resolved name and not for fname, so "." is judged by the folder
    // it stands for.
    if (!allowed(private_data, connectpath, *nlpath, FSOP_OPENDIR, is_nav)) {
        drop(nlpath);
        errno = EACCES;
        return -1;
    }
    // On success *nlpath remains allocated and belongs to the caller, who has to free it; on every
    // refusal it is null.
    if (!hand_over_root(perm_ctx)) {
        OV_ERROR("Failed opendir due to inablity to enforce permissions, fname=%s, nlpath=%s", fname, *nlpath);
        drop(nlpath);
        return -1;
    }
    return 0;
}

ORVANE_API int readdir_preprocess(modify_file_evt_s_t** pmodify, char** base,
                                  ov_connection_private_data_t* private_data) noexcept
{
    orvane::thread_ids::KnownIdentity known_identity;
    if (pmodify == nullptr || base == nullptr)
        return -1;
    *pmodify = private_data != nullptr ? private_data->pmodify : nullptr;
    // The base is the record's own path and not a copy: it stays valid only as long as the record
    // does, and the caller must not free it.
    if (*pmodify != nullptr)
        *base = (*pmodify)->path;
    // The order matters: *base is written only when there is a record, so it may be read only
    // after *pmodify has proved non-null.
    if (*pmodify == nullptr || *base == nullptr) {
        OV_ERROR("%s: unexpected base pointer is NULL", __func__);
        return -1;
    }
    return 0;
}

ORVANE_API void readir_postprocess(int* allowed_result, const char* nlpath, const char* base, char* full_path,
                                   size_t full_path_size, const char* connectpath,
                                   ov_connection_private_data_t* private_data) noexcept
{
    // From the next line on the result stands at OVPERMS_INVALID_ARGS, so each early return leaves
    // the entry without permission and only the verdict at the end can change that.
    if (allowed_result == nullptr)
        return;
    *allowed_result = OVPERMS_INVALID_ARGS;
    if (nlpath == nullptr || base == nullptr || full_path == nullptr || full_path_size == 0)
        return;
    std::memset(full_path, 0, full_path_size);
    // A name that does not fit is refused whole: a cut name could be judged
    // as some other path.
    const int n = std::snprintf(full_path, full_path_size, "%s/%s", base, nlpath);
    // snprintf returns the length the whole text would need, without the NUL. In a 16-byte buffer
    // 15 characters fit, while a result of 16 already means that the last one was cut, hence
    // "greater or equal".
    if (n < 0 || static_cast<size_t>(n) >= full_path_size) {
        OV_ERROR("%s: entry %s/%s does not fit in %zu bytes; hidden", __func__, base, nlpath, full_path_size);
        // Clears the cut text, so that a caller that reads the buffer despite the refusal does not
        // find some other entry's path.
        std::memset(full_path, 0, full_path_size);
        return;
    }
    OV_TRACE("%s: base=%s", __func__, base);
    *allowed_result = check_perms(connectpath, full_path, FSOP_STAT, private_data, 0);
}

ORVANE_API int mkdir_preprocess(const char* connectpath, const char* path, char** full_path,
                                ov_connection_private_data_t* private_data, ov_perm_ctx_t** perm_ctx) noexcept
{
    orvane::thread_ids::KnownIdentity known_identity;
    // Builds the path straight into the caller's variable. A null folder or name fails here as
    // well and is reported as ENOMEM, so the code below can rely on both being present.
    if (full_path == nullptr || (*full_path = get_full_path(connectpath, path)) == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    if (!allowed(private_data, connectpath, path, FSOP_MKDIR)) {
        drop(full_path);
        errno = EACCES;
        return -1;
    }
    // On success the path stays with the caller for mkdir_postprocess, which needs it for the
    // records and then frees it.
    if (!hand_over_root(perm_ctx)) {
        OV_ERROR("Failed operation mkdir due to inablity to enforce permissions, full_path=%s", *full_path);
        drop(full_path);
        errno = EACCES;
        return -1;
    }
    return 0;
}

ORVANE_API void mkdir_postprocess(ov_connection_private_data_t* private_data, char** full_path) noexcept
{
    if (full_path == nullptr || *full_path == nullptr)
        return;
    // The new folder exists by now, so it is both the subject of the event and the object that
    // gets the modifying-user mark.
    record_change(*full_path, nullptr, VFSEVENT__OP_TYPE__OPTYPE_MKDIR, VFSEVENT__FS_ELEM_TYPE__FSELEMTYPE_DIR,
                  *full_path, user_name(private_data));
    OV_LOG(5, "%s(%d):wrote VFS event mkdir   %s", __func__, __LINE__, *full_path);
    // This function takes ownership of the path, unlike rmdir_postprocess and the other record
    // functions that receive a const pointer and free nothing. It comes after the log line, which
    // still reads the path.
    drop(full_path);
}

ORVANE_API int rmdir_preprocess(char** full_path, const char* connectpath, const char* path,
                                ov_connection_private_data_t* private_data, ov_perm_ctx_t** perm_ctx) noexcept
{
    orvane::thread_ids::KnownIdentity known_identity;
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
    // Refusals of a folder removal are reported as EPERM, where most other operations here use
    // EACCES. The branch for a failed switch below also replaces the EACCES left by
    // raise_permissions, so the caller sees one value for both.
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

ORVANE_API void rmdir_postprocess(const char* full_path) noexcept
{
    if (full_path == nullptr)
        return;
    // No object is named for the mark, because the folder is already gone.
    record_change(full_path, nullptr, VFSEVENT__OP_TYPE__OPTYPE_RMDIR, VFSEVENT__FS_ELEM_TYPE__FSELEMTYPE_DIR);
    OV_ERROR("%s(%d):wrote VFS event rmdir  %s", __func__, __LINE__, full_path);
}

ORVANE_API int chdir_preprocess(const char* path, const char* connectpath,
                                ov_connection_private_data_t* private_data, ov_perm_ctx_t** perm_ctx) noexcept
{
    orvane::thread_ids::KnownIdentity known_identity;
    if (path == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    // There is no full path to build or free here; the verdict works on the share-relative name,
    // and the caller performs the change of directory under the root it is handed.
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
// Files

ORVANE_API int open_preprocess(const char* connectpath, const char* base_name, e_open_mode_t* open_mode,
                               e_fsop_type_t* op, char** full_path, int* newly_created_file,
                               int is_delete_folder_access, ov_connection_private_data_t* private_data, struct stat* st,
                               const char* remote_hostname, ov_perm_ctx_t** perm_ctx, int audit_enabled) noexcept
{
    orvane::thread_ids::KnownIdentity known_identity;
    // full_path is owned by this function from the start, so even a call with bad arguments frees
    // it. drop copes with the case where full_path itself is the null argument.
    if (open_mode == nullptr || op == nullptr || full_path == nullptr || newly_created_file == nullptr ||
        st == nullptr) {
        drop(full_path);
        errno = EINVAL;
        return -1;
    }
    // Splits the caller's mode into an operation and a mode. Create and attribute changes become
    // OPENMODE_WRITE, and only `op` still tells them apart, so the verdict below must go by `op`.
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
    // A mode without an operation, OPENMODE_INVALID among them, is refused before any status is
    // taken.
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

    // The status is taken as root; the caller takes root again for the
    // open itself (this function leaves the thread as it found it).
    std::memset(st, 0, sizeof *st);
    *newly_created_file = 0;
    {
        Root root;
        if (!root) {
            OV_ERROR("%s:  Unable to become root to stat, full_path=%s", __func__, *full_path);
            drop(full_path);
            errno = EACCES;
            return -1;
        }
        if (stat(*full_path, st) != 0) {
            // Saved first, because the clean-up and logging that follow may change errno.
            const int err = errno;
            // A failed status leaves a zeroed structure, which is not a regular file, so the audit
            // condition at the end cannot hold for it.
            std::memset(st, 0, sizeof *st);
            // Only a file that is truly absent counts as newly created. Another failure is just
            // logged and the open goes on to the verdict.
            if (err == ENOENT) {
                *newly_created_file = 1;
                OV_LOG(3, "%s stat of full_path=%s failed with ENOENT.", __func__, *full_path);
            } else {
                OV_ERROR("%s stat of full_path=%s failed with error=%d reason=%s", __func__, *full_path, err,
                         std::strerror(err));
            }
        }
    }
    // Tells the caller that no switch is being handed over. This is the exception among the
    // pre-processing functions that allow an operation.
    if (perm_ctx != nullptr)
        *perm_ctx = nullptr;

    if (is_delete_folder_access != 0) {
        OV_TRACE("%s:  ENTRY delete is requested path=%p nlpath=%p", __func__, static_cast<void*>(*full_path),
                 static_cast<const void*>(base_name));
        // The name rule comes first because it needs no file access and holds for administrators
        // too; the fixed-folder rule after it exempts them.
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
    if (!allowed(private_data, connectpath, base_name, *op)) {
        drop(full_path);
        errno = EACCES;
        return -1;
    }
    // Reached only for a permitted open. The mode was rewritten above, so creates and attribute
    // changes no longer look like reads, and folders or absent files are excluded by their type.
    // The path stays allocated for the caller on success.
    if (*open_mode == OPENMODE_READ && audit_enabled != 0 && S_ISREG(st->st_mode))
        send_audit_event(*full_path, remote_hostname, *st, private_data);
    return 0;
}

ORVANE_API int open_postprocess(struct stat* st, ov_perm_ctx_t** perm_ctx, char** full_path,
                                int newly_created_file) noexcept
{
    (void)perm_ctx;  // root is taken here only for the status, and given back
    if (st == nullptr || full_path == nullptr || *full_path == nullptr)
        return 0;
    // Status and error are taken out of the block so that giving root back cannot disturb the
    // errno reported below.
    int status;
    int err;
    {
        Root root;
        status = stat(*full_path, st);
        err = errno;
    }
    // A directory is the one case that returns -1, and the one where the path is freed here. Every
    // other return leaves the path with the caller.
    if (status == 0 && S_ISDIR(st->st_mode)) {
        OV_TRACE("%s(%d) stat path=%s is a directory will not write to events file", __func__, __LINE__, *full_path);
        drop(full_path);
        return -1;
    }
    if (status == 0)
        OV_TRACE("%s(%d) stat path=%s is not a directory will write to events file", __func__, __LINE__, *full_path);
    else
        OV_ERROR("stat path=%s reason=%d reason_sz=%s failed", *full_path, err, std::strerror(err));
    // Opening an existing file is no change in itself. If it is written to, close_preprocess
    // reports that from the record's is_modified flag.
    if (newly_created_file == 0)
        return 0;
    // Written even when the status above failed, as that failure is only logged.
    record_change(*full_path, nullptr, VFSEVENT__OP_TYPE__OPTYPE_CREATE, VFSEVENT__FS_ELEM_TYPE__FSELEMTYPE_FILE);
    OV_LOG(5, "%s :wrote VFS CREATE EVENT in open for %s", __func__, *full_path);
    return 0;
}

ORVANE_API void close_preprocess(int audit_enabled, int closefd, ov_connection_private_data_t* private_data,
                                 modify_file_evt_s_t** pmodify, int connection_valid,
                                 const char* remote_hostname) noexcept
{
    orvane::thread_ids::KnownIdentity known_identity;
    // Descriptor 0 is turned away along with the negative ones.
    if (closefd < 1) {
        OV_ERROR("invalid file descriptor %d in fsp", closefd);
        return;
    }
    // The path the kernel holds for the descriptor: what is closed now, even
    // after a rename.
    std::array<char, 4097> mpath{};
    // Enough room for the longest text: "/proc/" and "/fd/" take 10 bytes and two ints at most 10
    // digits each, about 30 in all.
    std::array<char, 64> proc_path{};
    std::snprintf(proc_path.data(), proc_path.size(), "/proc/%d/fd/%d", static_cast<int>(getpid()), closefd);
    ssize_t len;
    {
        Root root;
        if (!root)
            OV_ERROR("Could not get root access for readlink in close, mpath=%s, proc_path=%s", mpath.data(),
                     proc_path.data());
        // readlink does not write a closing NUL. One byte is held back, so at most 4096 are filled
        // and the terminator below stays inside the 4097-byte array.
        len = readlink(proc_path.data(), mpath.data(), mpath.size() - 1);
    }
    if (len <= 0) {
        OV_ERROR("Readlink operation on %s failed %s", proc_path.data(), std::strerror(errno));
        return;
    }
    mpath[static_cast<size_t>(len)] = '\0';

    struct stat st {};
    // The descriptor must still be open, so this function has to run before the actual close.
    // Using the descriptor and not the path gives the status of the very file being closed.
    if (fstat(closefd, &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            OV_TRACE("%s(%d) stat path=%s is a directory will not write to events file", __func__, __LINE__,
                     mpath.data());
            return;
        }
    } else {
        OV_ERROR("%s(%d) stat path=%s failed", __func__, __LINE__, mpath.data());
        // The zeroed status rules out an audit event, which needs a regular file, but a recorded
        // modification is still reported.
        st = {};
    }

    // The connection's own record takes precedence and is also handed to the caller through
    // pmodify. Only without one is the record the caller passed in used.
    modify_file_evt_s_t* record = nullptr;
    if (private_data != nullptr && private_data->pmodify != nullptr) {
        record = private_data->pmodify;
        if (pmodify != nullptr)
            *pmodify = record;
    } else if (pmodify != nullptr) {
        record = *pmodify;
    }
    if (record == nullptr || connection_valid == 0) {
        OV_LOG(3, "%s(%d):VFS event close  %s NOT modified pmodified=%p", __func__, __LINE__, mpath.data(),
               static_cast<void*>(record));
        return;
    }
    // A modified file gives a change event and the mark, an unmodified one at most an audit event
    // as a read. One close therefore never produces both.
    if (record->is_modified == 1) {
        OV_LOG(1, "%s(%d):VFS event close  %s was modified ", __func__, __LINE__, mpath.data());
        record_change(mpath.data(), nullptr, VFSEVENT__OP_TYPE__OPTYPE_OPEN,
                          VFSEVENT__FS_ELEM_TYPE__FSELEMTYPE_FILE,
                      mpath.data(), user_name(private_data));
        // Reset after reporting, so that the next close with the same record does not report this
        // change again.
        record->is_modified = 0;
    } else if (record->is_modified == 0) {
        OV_LOG(1, "%s(%d):VFS event close  %s was NOT modified ", __func__, __LINE__, mpath.data());
        if (audit_enabled != 0 && S_ISREG(st.st_mode))
            send_audit_event(mpath.data(), remote_hostname, st, private_data);
    } else {
        OV_LOG(3, "%s(%d):VFS event close  %s was NOT modified pmodify->modified=%d (should not be seen)", __func__,
               __LINE__, mpath.data(), record->is_modified);
    }
}

ORVANE_API int rename_preprocess(const char* old_base_name, const char* new_base_name, const char* connectpath,
                                 ov_perm_ctx_t** perm_ctx, int* isdir, ov_connection_private_data_t* private_data,
                                 int* is_nav, char** old_full_path, char** new_full_path) noexcept
{
    orvane::thread_ids::KnownIdentity known_identity;
    if (old_full_path == nullptr || new_full_path == nullptr || isdir == nullptr) {
        errno = EINVAL;
        return -1;
    }
    *new_full_path = nullptr;
    // The common way out of a refusal: frees whichever paths exist, then sets errno, then yields
    // the -1 to return. It depends on *new_full_path having been cleared just above; otherwise an
    // early refusal would free whatever value the caller's variable happened to hold.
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
    // Kept beyond the status block for replacing_allowed, which has to recognise the source when
    // the new name leads to the same object.
    FileId source_id{};

    {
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

    // The order of the conditions spares files and administrators the attribute read. It runs
    // after the root block has ended and takes root again by itself.
    if (*isdir && fixed_folder_rule_applies(private_data, old_base_name) &&
        is_fixed_folder(*old_full_path) == FIXED_FOLDER) {
        OV_ERROR("%s %d: Denying attempt to rename a fixed folder for a non-admin user for path %s", __func__,
                 __LINE__, *old_full_path);
        return refuse(EACCES);
    }
    // Fixed folders are handled above; this covers ordinary folders. Files are not asked about, as
    // the lookup concerns a folder and those below it.
    if (*isdir && !keeps_its_permissions(private_data, old_base_name)) {
        OV_ERROR("%s: Denying the rename of %s for a non-admin user: it or a folder below it has permissions of "
                 "its own",
                 __func__, *old_full_path);
        return refuse(EACCES);
    }

    OV_LOG(8, "Getting new full path");
    *new_full_path = get_full_path(connectpath, new_base_name);
    // get_full_path answers null for a null name, so a missing new name stops here and the
    // comparisons and verdicts below work with real strings.
    if (*new_full_path == nullptr || old_base_name == nullptr || new_base_name == nullptr)
        return refuse(ENOMEM);

    OV_LOG(8, "isdir is %d for nlpath_dst=%s", *isdir, new_base_name);
    // These are the rights for a file, wherever it goes, and for a folder that stays under its
    // parent. Only a folder that changes its parent is judged by the pair of move operations
    // instead.
    e_fsop_type_t src_op = FSOP_OPEN_WRITE;
    e_fsop_type_t dst_op = FSOP_RENAME_DEST;
    if (*isdir) {
        OV_LOG(8, "Checking whether a move");
        const int mvret = is_amove(old_base_name, new_base_name);
        // If it is unknown which pair of rights applies, neither can be chosen with confidence, so
        // the rename is denied.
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
    if (!allowed(private_data, connectpath, old_base_name, src_op, is_nav)) {
        OV_LOG(8, "Permission denied for source %s", old_base_name);
        return refuse(EACCES);
    }
    // Writes is_nav a second time, so after both verdicts the caller holds the value for the new
    // name, not for the source.
    if (!allowed(private_data, connectpath, new_base_name, dst_op, is_nav))
        return refuse(EACCES);
    // Comes last because the right to place something under the new name does not include the
    // right to remove what is already there.
    if (!replacing_allowed(private_data, connectpath, new_base_name, *new_full_path, source_id))
        return refuse(EACCES);

    // On success both full paths stay allocated and belong to the caller; rename_postprocess reads
    // them but does not free them.
    if (!hand_over_root(perm_ctx)) {
        OV_ERROR("Could not switch to root for rename operations %s -> %s", *old_full_path, *new_full_path);
        return refuse(EACCES);
    }
    return 0;
}

ORVANE_API void rename_postprocess(const char* new_full_path, const char* old_full_path, int isdir,
                                   ov_connection_private_data_t* private_data) noexcept
{
    if (new_full_path == nullptr || old_full_path == nullptr)
        return;
    // The event carries the old path as its subject and the new one as the rename target. The mark
    // goes to the new path, the only one that leads to the object after the rename.
    record_change(old_full_path, new_full_path, VFSEVENT__OP_TYPE__OPTYPE_RENAME,
                      isdir ? VFSEVENT__FS_ELEM_TYPE__FSELEMTYPE_DIR : VFSEVENT__FS_ELEM_TYPE__FSELEMTYPE_FILE,
                  new_full_path, user_name(private_data));
    OV_LOG(5, "%s(%d):wrote VFS event rename %s", __func__, __LINE__, old_full_path);
}

ORVANE_API int stat_preprocess(ov_connection_private_data_t* private_data, const char* base_name,
                               const char* connectpath, ov_perm_ctx_t** perm_ctx) noexcept
{
    orvane::thread_ids::KnownIdentity known_identity;
    // Credentials are refreshed before the verdict, so that it is judged by the refreshed state.
    // It happens even when the name turns out to be null.
    if (private_data != nullptr)
        refresh_credentials(private_data);
    if (base_name == nullptr) {
        OV_ERROR("%s: base_name null", __func__);
        errno = ENOMEM;
        return -1;
    }
    // Asks check_perms with the whole connection data instead of going through `allowed`, as the
    // directory listing does for each entry, so an entry that is shown and a later status of it
    // are judged by the same call.
    const e_vfs_enforce_perms_t result = check_perms(connectpath, base_name, FSOP_STAT, private_data, 0);
    OV_TRACE("Back from enforce perms %d", static_cast<int>(result));
    if (result != OVPERMS_HAS_PERMS) {
        OV_TRACE("%s: EPERM", __func__);
        errno = EPERM;
        return -1;
    }
    if (!hand_over_root(perm_ctx)) {
        OV_ERROR("Could not switch to root for stat operation for nlpath=%s", base_name);
        errno = EPERM;
        return -1;
    }
    return 0;
}

ORVANE_API int lstat_preprocess(const char* connectpath, const char* base_name, ov_perm_ctx_t** perm_ctx,
                                ov_connection_private_data_t* private_data) noexcept
{
    orvane::thread_ids::KnownIdentity known_identity;
    if (base_name == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    // Judged as FSOP_LSTAT, an operation of its own, and refused with EACCES, where
    // stat_preprocess answers EPERM.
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

ORVANE_API int unlink_preprocess(const char* connectpath, const char* base_name, char** full_path,
                                 ov_connection_private_data_t* private_data, ov_perm_ctx_t** perm_ctx) noexcept
{
    orvane::thread_ids::KnownIdentity known_identity;
    // The path is built for the caller, who keeps it on success for unlink_postprocess. That
    // function does not free it, so the caller has to.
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

ORVANE_API void unlink_postprocess(const char* full_path) noexcept
{
    if (full_path == nullptr)
        return;
    // As with a removed folder, no mark is requested: the object that would carry it no longer
    // exists.
    record_change(full_path, nullptr, VFSEVENT__OP_TYPE__OPTYPE_UNLINK, VFSEVENT__FS_ELEM_TYPE__FSELEMTYPE_FILE);
    OV_ERROR("%s(%d):wrote VFS event unlink %s", __func__, __LINE__, full_path);
}

// ---------------------------------------------------------------------------
// SMB creates

ORVANE_API int create_dir_preprocess(int is_delete_access, const char* nlpath, char** full_path, int create_dir,
                                     const char* connectpath, ov_connection_private_data_t* private_data,
                                     ov_perm_ctx_t** perm_ctx) noexcept
{
    orvane::thread_ids::KnownIdentity known_identity;
    // full_path is optional here and is used only for logging and for being freed on refusal. The
    // name rule applies only when the open asks for the right to delete.
    if (is_delete_access != 0 && !is_deleteable(nlpath)) {
        OV_ERROR("%s: delete denied requested path=%p nlpath=%p", __func__,
                 full_path != nullptr ? static_cast<void*>(*full_path) : nullptr, static_cast<const void*>(nlpath));
        drop(full_path);
        errno = EACCES;
        return -1;
    }
    // One entry point serves both creating and opening a folder; create_dir decides which right is
    // asked for.
    if (!allowed(private_data, connectpath, nlpath, create_dir != 0 ? FSOP_MKDIR : FSOP_OPENDIR)) {
        OV_ERROR("%s: PERMISSION DENIED for directory path=%s", __func__, text(nlpath));
        drop(full_path);
        errno = EACCES;
        return -1;
    }
    if (!hand_over_root(perm_ctx)) {
        OV_ERROR("%s failed to allocate perm_ctx, full_path=%s", __func__,
                 full_path != nullptr ? text(*full_path) : "(null)");
        drop(full_path);
        errno = ENOMEM;
        return -1;
    }
    return 0;
}

ORVANE_API void create_dir_postprocess(const char* full_path, ov_connection_private_data_t* private_data) noexcept
{
    if (full_path == nullptr)
        return;
    // Leaves the same event and mark as mkdir_postprocess, but the path remains the caller's to
    // free.
    record_change(full_path, nullptr, VFSEVENT__OP_TYPE__OPTYPE_MKDIR, VFSEVENT__FS_ELEM_TYPE__FSELEMTYPE_DIR,
                  full_path, user_name(private_data));
}

ORVANE_API int create_file_preprocess(int write_access_requested, char** full_path, const char* nlpath,
                                      const char* base_name, ov_perm_ctx_t** perm_ctx, int* file_exists,
                                      uint32_t access_mask, uint32_t create_disposition, uint32_t create_options,
                                      const char* connectpath, ov_connection_private_data_t* private_data) noexcept
{
    orvane::thread_ids::KnownIdentity known_identity;
    // The path must come ready-made from the caller, yet this function owns it: every refusal
    // frees it, and on success it stays with the caller.
    if (full_path == nullptr || *full_path == nullptr || file_exists == nullptr) {
        drop(full_path);
        errno = EACCES;
        return -1;
    }
    // Preset to the invalid operation, because the mapping below does not choose one for every
    // disposition.
    e_fsop_type_t op = FSOP_INVAL;
    {
        Root root;
        if (!root) {
            OV_ERROR("%s failed to allocate perm_ctx", __func__);
            drop(full_path);
            errno = EACCES;
            return -1;
        }
        struct stat st {};
        if (stat(*full_path, &st) == 0) {
            *file_exists = 1;
        } else {
            *file_exists = 0;
            // Any failed status counts as "does not exist", so the request is judged as a create
            // where the disposition allows one. Failures other than plain absence are logged as
            // well.
            if (errno != ENOENT)
                OV_ERROR("%s stat of full_path=%s failed with error=%d reason=%s", __func__, *full_path, errno,
                         std::strerror(errno));
        }
    }

    e_open_mode_t open_mode = OPENMODE_INVALID;
    // Needs the existence found above: FILE_OPEN_IF on an existing file is judged as
    // FSOP_OPEN_WRITE, on an absent one as FSOP_CREATE. open_mode is required by the call but not
    // used afterwards.
    _get_op_create_file(nlpath, create_disposition, create_options, *file_exists, write_access_requested, &op,
                        &open_mode);
    // An op left unchosen (FSOP_INVAL) is refused by the verdict.
    if (!allowed(private_data, connectpath, nlpath, op)) {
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
    orvane::thread_ids::KnownIdentity known_identity;
    if (!allowed(private_data, connectpath, path, FSOP_STATVFS)) {
        errno = EACCES;
        return -1;
    }
    // The full path is wanted for the trace only, so it is not built at all unless that log level
    // is on. If building it fails, the log shows "(null)" and the operation is unaffected.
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

ORVANE_API void ntimes_dir_preprocess(ov_perm_ctx_t** perm_ctx, const char* base_name) noexcept
{
    orvane::thread_ids::KnownIdentity known_identity;
    // When the thread is root already, *perm_ctx is not touched. The caller must have set it to
    // null, because ntimes_dir_postprocess takes any non-null value for a switch to undo.
    if (perm_ctx == nullptr || orvane::thread_ids::effective_uid() == 0)
        return;
    *perm_ctx = orvane_vfs_become_root();
    if (*perm_ctx == nullptr)
        OV_ERROR("Cannot elevate perms to enforce ntimes, smb_fname->base_name=%s", text(base_name));
}

ORVANE_API void ntimes_dir_postprocess(ov_perm_ctx_t** perm_ctx) noexcept
{
    // A null context means that no switch was made, either because the thread was root before or
    // because taking root failed, so there is nothing to give back.
    if (perm_ctx == nullptr || *perm_ctx == nullptr)
        return;
    orvane_vfs_unbecome_root(*perm_ctx);
    *perm_ctx = nullptr;
}

ORVANE_API int ntimes_file_preprocess(char** full_path, const char* connectpath, const char* base_name,
                                      ov_perm_ctx_t** perm_ctx) noexcept
{
    orvane::thread_ids::KnownIdentity known_identity;
    // Not being able to build the path is the only failure that returns -1. A failed switch to
    // root below is logged, leaves *perm_ctx null and still returns 0.
    if (full_path == nullptr || (*full_path = get_full_path(connectpath, base_name)) == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    if (perm_ctx != nullptr && orvane::thread_ids::effective_uid() != 0) {
        *perm_ctx = orvane_vfs_become_root();
        if (*perm_ctx == nullptr)
            OV_ERROR("Cannot elevate perms to enforce ntimes, full_path=%s", *full_path);
    }
    return 0;
}

ORVANE_API void ntimes_file_postprocess(const char* full_path, ov_connection_private_data_t* private_data) noexcept
{
    if (full_path == nullptr)
        return;
    // A change of times is reported with the same operation type that close_preprocess uses for a
    // modified file.
    record_change(full_path, nullptr, VFSEVENT__OP_TYPE__OPTYPE_OPEN, VFSEVENT__FS_ELEM_TYPE__FSELEMTYPE_FILE,
                  full_path, user_name(private_data));
    OV_TRACE("%s(%d):wrote VFS event ntimes %s", __func__, __LINE__, full_path);
}

// ---------------------------------------------------------------------------
// Attribute changes and links

ORVANE_API int chattr_preprocess(const char* connectpath, const char* base_name,
                                 ov_connection_private_data_t* private_data, ov_perm_ctx_t** perm_ctx) noexcept
{
    orvane::thread_ids::KnownIdentity known_identity;
    if (base_name == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // Samba retries a refused change of attributes or times as root when
    // the descriptor it shows grants write access (it grants everything);
    // the verdict stays the connection user's.
    const uid_t user = private_data != nullptr ? private_data->refresh_creds.euid : 0;
    // The conditions run from left to right, so the identity is changed only when the thread is
    // root and the connection's user is not. The flag is true only if that change succeeded. For
    // user 1000 on a root thread the effective uid goes 0, 1000 for the verdict, and back to 0.
    const bool retried_as_root = orvane::thread_ids::effective_uid() == 0 && user != 0 &&
                                 orvane::thread_ids::set_euid(user) == 0;
    const bool may = allowed(private_data, connectpath, base_name, FSOP_CHMOD);
    // Undone before the result is looked at, so both outcomes leave the thread as it came. With
    // root back in place, hand_over_root succeeds at once and leaves perm_ctx untouched.
    if (retried_as_root)
        (void)!orvane::thread_ids::set_euid(0);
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

ORVANE_API int link_preprocess(const char* connectpath, const char* old_base_name, const char* new_base_name,
                               char** new_full_path, ov_connection_private_data_t* private_data,
                               ov_perm_ctx_t** perm_ctx) noexcept
{
    orvane::thread_ids::KnownIdentity known_identity;
    if (new_full_path == nullptr || old_base_name == nullptr || new_base_name == nullptr) {
        errno = EINVAL;
        return -1;
    }
    *new_full_path = nullptr;
    char* old_full_path = get_full_path(connectpath, old_base_name);
    // The second path is built only if the first succeeded. The old one is freed in either case,
    // and the caller's pointer is null on this return.
    if (old_full_path == nullptr || (*new_full_path = get_full_path(connectpath, new_base_name)) == nullptr) {
        std::free(old_full_path);
        errno = ENOMEM;
        return -1;
    }
    struct stat st {};
    int rc;
    {
        Root root;
        // A link is examined as itself, so a symbolic link does not pass for the regular file it
        // points to. Failing to become root gives -1 and leads to the same refusal as a failed
        // status.
        rc = root ? lstat(old_full_path, &st) : -1;
    }
    // The old path was needed for the status alone; the verdicts below take share-relative names.
    std::free(old_full_path);
    // The source must be a file the user may write and delete (the unlink
    // rule), the new name one the user may create.
    if (rc != 0 || !S_ISREG(st.st_mode) || !allowed(private_data, connectpath, old_base_name, FSOP_OPEN_WRITE) ||
        !allowed(private_data, connectpath, new_base_name, FSOP_CREATE)) {
        OV_ERROR("%s: link of %s as %s refused", __func__, old_base_name, new_base_name);
        drop(new_full_path);
        errno = EACCES;
        return -1;
    }
    // From here on *new_full_path is the result: the caller keeps it on success and gets null on
    // failure.
    if (!hand_over_root(perm_ctx)) {
        OV_ERROR("%s: cannot switch to root to link %s", __func__, *new_full_path);
        drop(new_full_path);
        errno = EACCES;
        return -1;
    }
    return 0;
}

ORVANE_API void link_postprocess(const char* new_full_path, ov_connection_private_data_t* private_data) noexcept
{
    if (new_full_path == nullptr)
        return;
    // For the share a new hard link is a new file, so it is reported as a create under its new
    // name. The mark belongs to the inode, so it shows under the old name as well.
    record_change(new_full_path, nullptr, VFSEVENT__OP_TYPE__OPTYPE_CREATE, VFSEVENT__FS_ELEM_TYPE__FSELEMTYPE_FILE,
                  new_full_path, user_name(private_data));
}

}  // extern "C"
