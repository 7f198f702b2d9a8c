/*
 * The processing functions the VFS module calls around each SMB file
 * operation. A pre-processing function decides whether the operation may go
 * ahead and, when it switched the process to root for it, hands the
 * privilege context back through perm_ctx; the module performs the
 * operation, releases the context (orvane_vfs_unbecome_root) and calls the
 * matching post-processing function, which records the change event and the
 * modifying-user mark.
 *
 * int functions return 0 to let the operation proceed and -1 to refuse it
 * with errno set. Names are share-relative unless called full paths;
 * connectpath is the share's absolute path.
 */
#ifndef ORVANE_PROCESSING_H
#define ORVANE_PROCESSING_H

#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "orvane/connection.h"
#include "orvane/enforce.h"
#include "orvane/export.h"
#include "orvane/orvane_utils.h"

ORVANE_EXTERN_C_BEGIN

#define XATTR_FIXED_FOLDER "user.orvane.fixed_folder"
#define XATTR_MODIFYING_USER "user.orvane.last_smb_accessed_by"

typedef enum fixed_folder_res {
    NOT_FIXED_FOLDER = 0,
    FIXED_FOLDER = 1,
    FOLDER_EACCES = 2,
} fixed_folder_res;

typedef enum e_open_mode {
    OPENMODE_INVALID = 0,
    OPENMODE_READ = 1,
    OPENMODE_WRITE = 2,
    OPENMODE_CREATE = 3,
    OPENMODE_CHATTR = 4,
} e_open_mode_t;

/* Helpers. */
ORVANE_API int raise_permissions(ov_perm_ctx_t **perm_ctx) ORVANE_NOEXCEPT;
ORVANE_API int _check_if_special_user(const char *account_name) ORVANE_NOEXCEPT;
ORVANE_API e_open_mode_t mode2orvanemode(int flags) ORVANE_NOEXCEPT;
ORVANE_API void set_reserved_user_uid(void) ORVANE_NOEXCEPT;
ORVANE_API fixed_folder_res is_fixed_folder(const char *full_path) ORVANE_NOEXCEPT;
ORVANE_API int set_xattr_modifying_user(const char *full_path, const char *username) ORVANE_NOEXCEPT;
ORVANE_API int is_deleteable(const char *path_to_delete) ORVANE_NOEXCEPT;
ORVANE_API int is_amove(const char *src_fsobj, const char *dst_fsobj) ORVANE_NOEXCEPT;
ORVANE_API void _get_op_create_file(const char *nlpath, uint32_t create_disposition, uint32_t create_options,
                                    int file_exists, int write_access_requested, e_fsop_type_t *op,
                                    e_open_mode_t *open_mode) ORVANE_NOEXCEPT;

/* Connection. */
ORVANE_API int connect_preprocess(const char *user, ov_connection_private_data_t *private_data, int audit_enabled,
                                  int *number_of_connected_users) ORVANE_NOEXCEPT;
/* The connection now serves `user` (another session on the same tree
 * connect): its trustee set, verdict cache and refresh marks become that
 * user's. -1 (errno EACCES) when the user cannot be resolved; the
 * connection then judges as nobody. */
ORVANE_API int change_user_preprocess(const char *user, ov_connection_private_data_t *private_data) ORVANE_NOEXCEPT;
ORVANE_API void disconnect_preprocess(ov_connection_private_data_t *private_data, int audit_enabled) ORVANE_NOEXCEPT;

/* Directories. */
ORVANE_API int fdopendir_preprocess(const char *connectpath, const char *fname, int delete_access,
                                    ov_connection_private_data_t *private_data, int *is_nav,
                                    ov_perm_ctx_t **perm_ctx) ORVANE_NOEXCEPT;
ORVANE_API int opendir_preprocess(const char *fname, const char *cwd, const char *connectpath, char **nlpath,
                                  ov_perm_ctx_t **perm_ctx, ov_connection_private_data_t *private_data,
                                  int *is_nav) ORVANE_NOEXCEPT;
ORVANE_API int readdir_preprocess(modify_file_evt_s_t **pmodify, char **base,
                                  ov_connection_private_data_t *private_data) ORVANE_NOEXCEPT;
ORVANE_API void readir_postprocess(int *allowed, const char *nlpath, const char *base, char *full_path,
                                   size_t full_path_size, const char *connectpath,
                                   ov_connection_private_data_t *private_data) ORVANE_NOEXCEPT;
ORVANE_API int mkdir_preprocess(const char *connectpath, const char *path, char **full_path,
                                ov_connection_private_data_t *private_data, ov_perm_ctx_t **perm_ctx) ORVANE_NOEXCEPT;
ORVANE_API void mkdir_postprocess(ov_connection_private_data_t *private_data, char **full_path) ORVANE_NOEXCEPT;
ORVANE_API int rmdir_preprocess(char **full_path, const char *connectpath, const char *path,
                                ov_connection_private_data_t *private_data, ov_perm_ctx_t **perm_ctx) ORVANE_NOEXCEPT;
ORVANE_API void rmdir_postprocess(const char *full_path) ORVANE_NOEXCEPT;
ORVANE_API int chdir_preprocess(const char *path, const char *connectpath, ov_connection_private_data_t *private_data,
                                ov_perm_ctx_t **perm_ctx) ORVANE_NOEXCEPT;

/* Files. */
ORVANE_API int open_preprocess(const char *connectpath, const char *base_name, e_open_mode_t *open_mode,
                               e_fsop_type_t *op, char **full_path, int *newly_created_file,
                               int is_delete_folder_access, ov_connection_private_data_t *private_data, struct stat *st,
                               const char *remote_hostname, ov_perm_ctx_t **perm_ctx, int audit_enabled) ORVANE_NOEXCEPT;
ORVANE_API int open_postprocess(struct stat *st, ov_perm_ctx_t **perm_ctx, char **full_path,
                                int newly_created_file) ORVANE_NOEXCEPT;
ORVANE_API void close_preprocess(int audit_enabled, int closefd, ov_connection_private_data_t *private_data,
                                 modify_file_evt_s_t **pmodify, int connection_valid,
                                 const char *remote_hostname) ORVANE_NOEXCEPT;
ORVANE_API int rename_preprocess(const char *old_base_name, const char *new_base_name, const char *connectpath,
                                 ov_perm_ctx_t **perm_ctx, int *isdir, ov_connection_private_data_t *private_data,
                                 int *is_nav, char **old_full_path, char **new_full_path) ORVANE_NOEXCEPT;
ORVANE_API void rename_postprocess(const char *new_full_path, const char *old_full_path, int isdir,
                                   ov_connection_private_data_t *private_data) ORVANE_NOEXCEPT;
ORVANE_API int stat_preprocess(ov_connection_private_data_t *private_data, const char *base_name,
                               const char *connectpath, ov_perm_ctx_t **perm_ctx) ORVANE_NOEXCEPT;
/* The verdict of stat_preprocess (the refresh check, then the cached stat
 * verdict) without its switch to root: 0 when allowed, -1 with errno EPERM
 * (refused) or ENOMEM (no name). For callers that make the status query as
 * the user first and take root only when the user is refused on the way.
 * known_type is the object's kind when the caller has just taken its status
 * (FSTYPE_FILE, FSTYPE_FOLDER or FSTYPE_DOES_NOT_EXIST), so that the verdict
 * does not take it again; 0 when unknown. */
ORVANE_API int stat_verdict(ov_connection_private_data_t *private_data, const char *base_name,
                            const char *connectpath, int known_type) ORVANE_NOEXCEPT;
ORVANE_API int lstat_preprocess(const char *connectpath, const char *base_name, ov_perm_ctx_t **perm_ctx,
                                ov_connection_private_data_t *private_data) ORVANE_NOEXCEPT;
ORVANE_API int unlink_preprocess(const char *connectpath, const char *base_name, char **full_path,
                                 ov_connection_private_data_t *private_data, ov_perm_ctx_t **perm_ctx) ORVANE_NOEXCEPT;
ORVANE_API void unlink_postprocess(const char *full_path) ORVANE_NOEXCEPT;

/* SMB creates. */
ORVANE_API int create_dir_preprocess(int is_delete_access, const char *nlpath, char **full_path, int create_dir,
                                     const char *connectpath, ov_connection_private_data_t *private_data,
                                     ov_perm_ctx_t **perm_ctx) ORVANE_NOEXCEPT;
ORVANE_API void create_dir_postprocess(const char *full_path, ov_connection_private_data_t *private_data) ORVANE_NOEXCEPT;
ORVANE_API int create_file_preprocess(int write_access_requested, char **full_path, const char *nlpath,
                                      const char *base_name, ov_perm_ctx_t **perm_ctx, int *file_exists,
                                      uint32_t access_mask, uint32_t create_disposition, uint32_t create_options,
                                      const char *connectpath, ov_connection_private_data_t *private_data) ORVANE_NOEXCEPT;
ORVANE_API void create_file_postprocess(ov_connection_private_data_t *private_data, const char *full_path) ORVANE_NOEXCEPT;

/* Other. */
ORVANE_API int statvfs_preprocess(const char *connectpath, const char *path, ov_connection_private_data_t *private_data,
                                  ov_perm_ctx_t **perm_ctx) ORVANE_NOEXCEPT;
ORVANE_API void ntimes_dir_preprocess(ov_perm_ctx_t **perm_ctx, const char *base_name) ORVANE_NOEXCEPT;
ORVANE_API void ntimes_dir_postprocess(ov_perm_ctx_t **perm_ctx) ORVANE_NOEXCEPT;
ORVANE_API int ntimes_file_preprocess(char **full_path, const char *connectpath, const char *base_name,
                                      ov_perm_ctx_t **perm_ctx) ORVANE_NOEXCEPT;
ORVANE_API void ntimes_file_postprocess(const char *full_path, ov_connection_private_data_t *private_data) ORVANE_NOEXCEPT;

/* Changes that need write rights on their object: attributes, extended
 * attributes and times (FSOP_CHMOD). Allowed: 0 with root handed over. */
ORVANE_API int chattr_preprocess(const char *connectpath, const char *base_name,
                                 ov_connection_private_data_t *private_data, ov_perm_ctx_t **perm_ctx) ORVANE_NOEXCEPT;
/* Reading or writing the data an object holds besides its contents: its
 * named streams and extended attributes. Reading a folder's needs the rights
 * reading a file in it needs (Read on the folder, which navigation alone
 * does not give); reading a file's, those of reading the file; writing
 * either, those of changing the object's attributes. *kind is FSTYPE_FILE,
 * FSTYPE_FOLDER, or anything else to take the object's status (it then
 * receives the kind found). 0 when allowed; -1 with errno EACCES when not. */
ORVANE_API int object_data_verdict(ov_connection_private_data_t *private_data, const char *connectpath,
                                   const char *base_name, int *kind, int write) ORVANE_NOEXCEPT;
/* A hard link makes a new name for a file: it needs the rights to create
 * that name and to write and delete the file. Allowed: 0 with root handed
 * over and the new name's full path; the post-processing records it as a
 * created file. */
ORVANE_API int link_preprocess(const char *connectpath, const char *old_base_name, const char *new_base_name,
                               char **new_full_path, ov_connection_private_data_t *private_data,
                               ov_perm_ctx_t **perm_ctx) ORVANE_NOEXCEPT;
ORVANE_API void link_postprocess(const char *new_full_path, ov_connection_private_data_t *private_data) ORVANE_NOEXCEPT;

ORVANE_EXTERN_C_END

#endif /* ORVANE_PROCESSING_H */
