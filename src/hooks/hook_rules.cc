// The rules the processing functions share (see hook_rules.h), and the
// exported helpers and name rules the module calls directly: the switch to
// root for an operation, computer accounts, open modes, the reserved user,
// deletable names, moves, and the verdict op of an SMB create.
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
#include "enforce/decision.h"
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

namespace orvane::hooks {

// Frees a full path the function owns and clears the caller's pointer.
void drop(char** full_path)
{
    if (full_path != nullptr) {
        std::free(*full_path);
        *full_path = nullptr;
    }
}

// Switches to root for the caller's operation and hands the switch over.
bool hand_over_root(ov_perm_ctx_t** perm_ctx) { return raise_permissions(perm_ctx) == 1; }

// The verdict of `op` on a share-relative name for the connection's user.
bool allowed(ov_connection_private_data_t* pd, const char* connectpath, const char* name, e_fsop_type_t op,
             int* is_nav, e_vfs_enforce_perms_t* result, int known_kind)
{
    orvane::enforce::Decision d;
    if (pd != nullptr) {
        orvane::enforce::Request request;
        request.share_root = connectpath;
        request.path = name;
        request.op = op;
        request.trustees = &pd->groupmap;
        request.known_kind = known_kind;
        d = orvane::enforce::decide(request);
    }
    const e_vfs_enforce_perms_t r = d.verdict;
    if (is_nav != nullptr)
        *is_nav = d.is_nav ? 1 : 0;
    if (result != nullptr)
        *result = r;
    return r == OVPERMS_HAS_PERMS;
}

int kind_of_status(int status, int status_errno, const struct stat& st)
{
    if (status == 0)
        return S_ISDIR(st.st_mode) ? FSTYPE_FOLDER : FSTYPE_FILE;
    return status_errno == ENOENT || status_errno == ENOTDIR ? FSTYPE_DOES_NOT_EXIST : 0;
}

// Non-administrators may not delete or rename fixed folders under Shared.
bool fixed_folder_rule_applies(const ov_connection_private_data_t* pd, const char* name)
{
    return pd != nullptr && pd->groupmap.admin == 0 && name != nullptr &&
           std::strncmp(name, kSharedPrefix, kSharedPrefixLen) == 0;
}

bool lookup_user(const char* name, size_t initial_size, UserEntry& entry)
{
    if (name == nullptr)
        return false;
    size_t size = initial_size;
    for (int attempt = 0; attempt < 4; ++attempt, size *= 4) {
        try {
            entry.storage.resize(size);
        } catch (const std::bad_alloc&) {
            return false;
        }
        passwd* found = nullptr;
        const int err = getpwnam_r(name, &entry.pw, entry.storage.data(), entry.storage.size(), &found);
        if (err == ERANGE)
            continue;
        return err == 0 && found != nullptr;
    }
    return false;
}

// The map is keyed by path: a folder renamed or moved would leave its own
// entries behind and inherit those of its new place. Non-administrators may
// rename only folders that have none, nor any folder below them.
bool keeps_its_permissions(const ov_connection_private_data_t* pd, const char* name)
{
    if (pd == nullptr || pd->groupmap.admin != 0)
        return true;
    char* normalized = normalize_path(name);
    const bool in_shared = normalized != nullptr && strncasecmp(normalized, "shared/", 7) == 0;
    const enforce::OwnEntries entries = in_shared ? enforce::folder_tree_entries(normalized) : enforce::OwnEntries::none;
    std::free(normalized);
    return entries == enforce::OwnEntries::none;
}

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
        Root root;
        if (!root)
            return false;
        rc = lstat(full_path, &st);
    }
    if (rc != 0)
        return errno == ENOENT || errno == ENOTDIR;
    if (st.st_dev == source.dev && st.st_ino == source.ino)
        return true;
    if (!is_deleteable(name))
        return false;
    if (!S_ISDIR(st.st_mode))
        return allowed(pd, connectpath, name, FSOP_OPEN_WRITE);  // the unlink rule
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
                   const char* marked, const char* username)
{
    orvane::snapshot::Operation operation;
    VFSEvent event = VFSEVENT__INIT;
    event.path = const_cast<char*>(path);
    event.rename_path = const_cast<char*>(rename_path);
    pop_vfs_event(&event);
    event.optype = optype;
    event.fselem_type = type;
    Root root;
    send_modify_vfs_event(&event);
    if (marked != nullptr)
        set_xattr_modifying_user(marked, username);
}

const char* user_name(const ov_connection_private_data_t* pd)
{
    return pd != nullptr ? pd->user_name_as_passed_in : nullptr;
}

void send_audit_event(const char* path, const char* remote_hostname, const struct stat& st,
                      const ov_connection_private_data_t* pd)
{
    AuditEvent event = AUDIT_EVENT__INIT;
    event.path = const_cast<char*>(path);
    event.ip_address = const_cast<char*>(remote_hostname);
    event.size = static_cast<uint64_t>(st.st_size);
    pop_audit_event(&event);
    send_audit_vfs_event(&event, pd != nullptr ? pd->refresh_creds.euid : 0);
}

}  // namespace orvane::hooks

using namespace orvane;
using namespace orvane::hooks;

extern "C" {

// ---------------------------------------------------------------------------
// Helpers

ORVANE_API int raise_permissions(ov_perm_ctx_t** perm_ctx) noexcept
{
    orvane::snapshot::Operation operation;
    if (orvane::thread_ids::effective_uid() == 0)
        return 1;
    if (perm_ctx == nullptr) {
        errno = EACCES;
        return 0;
    }
    Root root;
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

ORVANE_API e_open_mode_t mode2orvanemode(int flags) noexcept
{
    if ((flags & O_TRUNC) != 0) {
        OV_LOG(10, "mode2orvanemode O_TRUNC set returning OPENMODE_WRITE");
        return OPENMODE_WRITE;
    }
    if ((flags & O_CREAT) != 0)
        return OPENMODE_CREATE;
    if ((flags & O_ACCMODE) != O_RDONLY || (flags & O_APPEND) != 0)
        return OPENMODE_WRITE;
    return OPENMODE_READ;
}

ORVANE_API void set_reserved_user_uid(void) noexcept
{
    UserEntry entry;
    if (!lookup_user(kReservedUser, 512, entry)) {
        OV_ERROR("Error: Could not determine orvane reserved user %s info", kReservedUser);
        return;
    }
    events::set_reserved_uid(entry.pw.pw_uid);
}

ORVANE_API int is_deleteable(const char* path_to_delete) noexcept
{
    if (path_to_delete == nullptr)
        return 1;
    if (std::strcmp(path_to_delete, kPrivate) == 0)
        return 0;
    // A user's own folder, Private/<name>, cannot be deleted; what it holds
    // can. The name's first byte is not looked at, so "Private//x" counts as
    // a user's folder too.
    if (std::strncmp(path_to_delete, kPrivatePrefix, kPrivatePrefixLen) == 0) {
        const char* name = path_to_delete + kPrivatePrefixLen;
        if (std::strchr(name[0] != '\0' ? name + 1 : name, '/') != nullptr)
            return 1;
        OV_ERROR("%s:  path_to_delete=%s not allowed", __func__, path_to_delete);
        return 0;
    }
    return 1;
}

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
    int result = -1;
    const size_t src_len = std::strlen(src_parent);
    const size_t dst_len = std::strlen(dst_parent);
    get_path_elem_smb4(src_parent, static_cast<unsigned>(src_len), &src);
    OV_TRACE("%s: get_path_elem_smb4: src=%p num_elements=%d", __func__, static_cast<void*>(src),
             src != nullptr ? static_cast<int>(src->num_elems) : 0);
    get_path_elem_smb4(dst_parent, static_cast<unsigned>(dst_len), &dst);
    if (src_len > 0 && src == nullptr) {
        OV_ERROR("Could not convert src path %s", src_parent);
    } else if (dst_len > 0 && dst == nullptr) {
        OV_ERROR("Could not convert dst path %s", dst_parent);
    } else {
        const uint32_t src_count = src != nullptr ? src->num_elems : 0;
        const uint32_t dst_count = dst != nullptr ? dst->num_elems : 0;
        result = src_count == dst_count ? 0 : 1;
        for (uint32_t i = 0; result == 0 && i < src_count; ++i) {
            const path_elems_t* a = src->elems[i];
            const path_elems_t* b = dst->elems[i];
            if (a->hashval != b->hashval || a->len != b->len)
                result = 1;
        }
    }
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
    const char* choice = nullptr;
    switch (create_disposition) {
    case 0:  // FILE_SUPERSEDE
        *open_mode = OPENMODE_WRITE;
        *op = file_exists ? FSOP_OPEN_WRITE : FSOP_CREATE;
        choice = file_exists ? "got FILE_SUPERSEDE setting FSP_OP=FSOP_WRITE as file exists and write is requested"
                             : "got FILE_SUPERSEDE setting FSP_OP=FSOP_CREATE as file does not exist.";
        break;
    case 1:  // FILE_OPEN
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
        if (file_exists) {
            *op = FSOP_OPEN_WRITE;
            choice = "got FILE_OVERWRITE setting FSP_OP=FSOP_WRITE as file exists and write is requested";
        }
        break;
    default:
        break;
    }
    if (choice != nullptr)
        OV_LOG(5, "%s:%d(%s) orvane:%s ENTRY path=%s is file create_disposition=0x%0x create_options=0x%x%s", __FILE__,
               __LINE__, __func__, __func__, text(nlpath), create_disposition, create_options, choice);
}

}  // extern "C"
