/*
 * Permission enforcement: operation codes, object kinds, verdicts, the
 * caller's trustee set, and the path verdict that combines the share layout,
 * the caller's groups, the permission map and the access rule table.
 *
 * Every result other than OVPERMS_HAS_PERMS is a denial.
 */
#ifndef ORVANE_ENFORCE_H
#define ORVANE_ENFORCE_H

#include <stdint.h>
#include <sys/types.h>

#include "orvane/export.h"
#include "orvane/permmap_image.h"

ORVANE_EXTERN_C_BEGIN

typedef enum e_fsop_type {
    FSOP_MIN = 1,
    FSOP_CREATE = 1,
    FSOP_OPEN_READ = 2,
    FSOP_OPEN_WRITE = 3,
    FSOP_OPEN_CHATTR = 4,
    FSOP_OPENDIR = 5,
    FSOP_READDIR = 6,
    FSOP_UNLINK = 7,
    FSOP_RENAME_SRC = 8,
    FSOP_RENAME_DEST = 9,
    FSOP_MOVE_SRC = 10,
    FSOP_MOVE_DEST = 11,
    FSOP_CHMOD = 12,
    FSOP_CHOWN = 13,
    FSOP_SET_ACL = 14,
    FSOP_GET_ACL = 15,
    FSOP_STAT = 16,
    FSOP_LSTAT = 17,
    FSOP_READ_LINK = 18,
    FSOP_CONNECT = 19,
    FSOP_MKDIR = 20,
    FSOP_RMDIR = 21,
    FSOP_STATVFS = 22,
    FSOP_SEEKDIR = 23,
    FSOP_REWINDDIR = 24,
    FSOP_TELLDIR = 25,
    FSOP_CHDIR = 26,
    FSOP_REALPATH = 27,
    FSOP_GETNTACL = 28,
    FSOP_FGETNTACL = 29,
    FSOP_INVAL = 30,
    FSOP_MAX = 30,
} e_fsop_type_t;

typedef enum e_file_type {
    FSTYPE_FILE = 1,
    FSTYPE_FOLDER = 2,
    FSTYPE_DOES_NOT_EXIST = 3,
    FSTYPE_INVAL = 4,
} e_file_type_t;

typedef enum e_vfs_enforce_perms {
    OVPERMS_MIN = 1,
    OVPERMS_NO_PERM = 2,
    OVPERMS_HAS_PERMS = 3,
    OVPERMS_INVALID_ARGS = 4,
    OVPERMS_MALLOC_ERR = 5,
    OVPERMS_ACLREAD_ERR = 6,
    OVPERMS_PERM_ERR = 7,
    OVPERMS_UNKNOWN_ERR = 8,
    OVPERMS_ACLBUF_ERR = 9,
    OVPERMS_SYSTEM_ERR = 10,
    OVPERMS_NOT_FOUND = 11,
    OVPERMS_NOT_SET = 12,
    OVPERMS_MAX = 8,
} e_vfs_enforce_perms_t;

/* The caller's identity as the verdict sees it. */
typedef struct process_trustees_s {
    uid_t euid;
    gid_t egid;
    int num_sup_gids;
    gid_t *gids;
    int admin;
    int poweruser;
    int is_computer_acct;
    int is_global_map_in_use;
} process_trustees_t;

/* Judges one operation on one share-relative path. in_pts null: the
 * process's own ids; force_path_type 0: the object kind is looked up. */
ORVANE_API e_vfs_enforce_perms_t vfs_enforce_perms(const char *share_root, const char *in_path, e_fsop_type_t op,
                                                   process_trustees_t *in_pts, int force_path_type,
                                                   int *is_nav) ORVANE_NOEXCEPT;
/* The ACL of a share-relative path in an attached map; release it with
 * free_ACL and free. */
ORVANE_API e_membe_shm_err get_orvane_acl(const void *perm_map, const char *path, orvane_acl_t **acl) ORVANE_NOEXCEPT;
ORVANE_API void free_ACL(orvane_acl_t *acl) ORVANE_NOEXCEPT;
ORVANE_API void vfs_set_admins_powerusers(uint32_t admins_gid, uint32_t powerusers_gid) ORVANE_NOEXCEPT;

ORVANE_EXTERN_C_END

#endif /* ORVANE_ENFORCE_H */
