// What the processing functions share: the verdict of one operation for a
// connection's user, the rules about fixed folders and moved folders, the
// records a change leaves (its change event and the modifying-user mark,
// written under one switch to root) and the audit event of a read.
//
// The processing functions themselves are split by what they judge:
// connections (connection_hooks.cc), folders (directory_hooks.cc) and files
// (file_hooks.cc); the exported name rules and small helpers live in
// hook_rules.cc and the fixed-folder and modifying-user attributes in
// marks.cc.
//
// Their common contract: a pre-processing function that allows an operation
// switches the thread to root and hands the switch over to the caller, which
// performs the operation and switches back. Root taken for a step inside a
// function (the status of an object, an extended attribute) is given back
// before the function returns, on every path. A refusal frees every full
// path the function built or was given to own and leaves the caller's
// pointer null.
#pragma once

#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <vector>

#include "orvane/processing.h"
#include "vfs_event.pb-c.h"

namespace orvane::hooks {

inline constexpr char kReservedUser[] = ORVANE_RESERVED_USER;
inline constexpr char kSharedPrefix[] = "Shared";
inline constexpr size_t kSharedPrefixLen = sizeof kSharedPrefix - 1;
inline constexpr char kPrivate[] = "Private";
inline constexpr char kPrivatePrefix[] = "Private/";
inline constexpr size_t kPrivatePrefixLen = sizeof kPrivatePrefix - 1;

inline const char* text(const char* s) { return s != nullptr ? s : "(null)"; }

// Frees a full path the function owns and clears the caller's pointer.
void drop(char** full_path);

// Switches to root for the caller's operation and hands the switch over.
bool hand_over_root(ov_perm_ctx_t** perm_ctx);

// The verdict of `op` on a share-relative name for the connection's user.
// `known_kind` is the object's kind when the caller has just taken its
// status (FSTYPE_FILE, FSTYPE_FOLDER or FSTYPE_DOES_NOT_EXIST), so that the
// verdict does not take it again; 0 when unknown.
bool allowed(ov_connection_private_data_t* pd, const char* connectpath, const char* name, e_fsop_type_t op,
             int* is_nav = nullptr, e_vfs_enforce_perms_t* result = nullptr, int known_kind = 0);

// The kind a status answer shows, as a verdict takes it: 0 for a status that
// failed otherwise than by the object's absence (the verdict then asks
// itself, and reports what it meets).
int kind_of_status(int status, int status_errno, const struct stat& st);

// Non-administrators may not delete or rename fixed folders under Shared.
bool fixed_folder_rule_applies(const ov_connection_private_data_t* pd, const char* name);

// The user database entry of a name or uid, in a buffer that grows when the
// entry does not fit.
struct UserEntry {
    passwd pw{};
    std::vector<char> storage;
};
bool lookup_user(const char* name, size_t initial_size, UserEntry& entry);

// Non-administrators may rename only folders that have no entries of their
// own in the map, nor any folder below them.
bool keeps_its_permissions(const ov_connection_private_data_t* pd, const char* name);

struct FileId {
    dev_t dev;
    ino_t ino;
};

// Whether a rename may replace what exists under the new name.
bool replacing_allowed(ov_connection_private_data_t* pd, const char* connectpath, const char* name,
                       const char* full_path, FileId source);

// One change of the share: its event and, when `marked` is given, the
// modifying-user mark on that object.
void record_change(const char* path, const char* rename_path, VFSEvent__OpType optype, VFSEvent__FsElemType type,
                   const char* marked = nullptr, const char* username = nullptr);

const char* user_name(const ov_connection_private_data_t* pd);

void send_audit_event(const char* path, const char* remote_hostname, const struct stat& st,
                      const ov_connection_private_data_t* pd);

}  // namespace orvane::hooks
