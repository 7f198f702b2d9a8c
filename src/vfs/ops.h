// The module's wrappers, one per Samba operation it takes part in. The
// operation table in orvane_mac.cc lists them; any other operation goes
// straight to the next module of the share's chain.
#pragma once

#include "vfs/samba.h"

namespace orvane::vfs {

// Connection lifecycle (connection.cc).
int orvane_connect(vfs_handle_struct* handle, const char* service, const char* user);
// orvane_fget_nt_acl reads a Connection from handle->data and takes null to mean no fruit below,
// so a change to how that pointer is set or cleared has to keep both cases working.
void orvane_disconnect(vfs_handle_struct* handle);
// Has no slot in the operation table, so Samba does not call it; it is here for the module's own
// code.
bool check_if_special_user(vfs_handle_struct* handle);

// Directories (directories.cc).
DIR* orvane_fdopendir(vfs_handle_struct* handle, files_struct* fsp, const char* mask, uint32_t attributes);
struct dirent* orvane_readdir(vfs_handle_struct* handle, files_struct* dirfsp, DIR* dirp, SMB_STRUCT_STAT* sbuf);
// offset must come from orvane_telldir on the same stream: as in POSIX, it is an opaque position,
// not an entry count.
void orvane_seekdir(vfs_handle_struct* handle, DIR* dirp, long offset);
long orvane_telldir(vfs_handle_struct* handle, DIR* dirp);
void orvane_rewinddir(vfs_handle_struct* handle, DIR* dirp);
int orvane_closedir(vfs_handle_struct* handle, DIR* dirp);
int orvane_mkdirat(vfs_handle_struct* handle, files_struct* dirfsp, const smb_filename* smb_fname, mode_t mode);
int orvane_chdir(vfs_handle_struct* handle, const smb_filename* smb_fname);

// Files (files.cc).
int orvane_openat(vfs_handle_struct* handle, const files_struct* dirfsp, const smb_filename* smb_fname,
                  files_struct* fsp, const vfs_open_how* how);
// Samba's default create_file opens the object through the openat operation of the whole chain, so
// one client open can pass through this wrapper and orvane_openat.
NTSTATUS orvane_create_file(vfs_handle_struct* handle, smb_request* req, files_struct* dirfsp,
                            smb_filename* smb_fname, uint32_t access_mask, uint32_t share_access,
                            uint32_t create_disposition, uint32_t create_options, uint32_t file_attributes,
                            uint32_t oplock_request, const smb2_lease* lease, uint64_t allocation_size,
                            uint32_t private_flags, security_descriptor* sd, ea_list* ea_list,
                            files_struct** result, int* pinfo, const smb2_create_blobs* in_context_blobs,
                            smb2_create_blobs* out_context_blobs);
int orvane_close(vfs_handle_struct* handle, files_struct* fsp);
ssize_t orvane_pwrite(vfs_handle_struct* handle, files_struct* fsp, const void* data, size_t n, off_t offset);
// The table registers this pair beside orvane_pwrite, so a write can arrive by either route; a
// rule added to one has to be added to the other.
tevent_req* orvane_pwrite_send(vfs_handle_struct* handle, TALLOC_CTX* mem_ctx, tevent_context* ev,
                               files_struct* fsp, const void* data, size_t n, off_t offset);
// Gets no handle, so what it needs from the send step must travel in req. By Samba's convention a
// failure's error code goes into aio_state, not errno.
ssize_t orvane_pwrite_recv(tevent_req* req, vfs_aio_state* aio_state);
// offset is the new length: 0 empties the file, and a value past the end extends it.
int orvane_ftruncate(vfs_handle_struct* handle, files_struct* fsp, off_t offset);

// Names (names.cc): rename, removal, status, timestamps, links.
int orvane_renameat(vfs_handle_struct* handle, files_struct* srcdir_fsp, const smb_filename* smb_fname_src,
                    files_struct* dstdir_fsp, const smb_filename* smb_fname_dst);
// Also removes directories, when flags holds AT_REMOVEDIR; Samba has no separate rmdir operation.
int orvane_unlinkat(vfs_handle_struct* handle, files_struct* dirfsp, const smb_filename* smb_fname, int flags);
// The result goes into smb_fname->st, which is why the name is not const here, while
// orvane_fstatat fills a separate sbuf.
int orvane_stat(vfs_handle_struct* handle, smb_filename* smb_fname);
int orvane_lstat(vfs_handle_struct* handle, smb_filename* smb_fname);
int orvane_fstatat(vfs_handle_struct* handle, const files_struct* dirfsp, const smb_filename* smb_fname,
                   SMB_STRUCT_STAT* sbuf, int flags);
int orvane_fntimes(vfs_handle_struct* handle, files_struct* fsp, smb_file_time* ft);
int orvane_linkat(vfs_handle_struct* handle, files_struct* srcfsp, const smb_filename* old_smb_fname,
                  files_struct* dstfsp, const smb_filename* new_smb_fname, int flags);
int orvane_symlinkat(vfs_handle_struct* handle, const smb_filename* link_contents, files_struct* dirfsp,
                     const smb_filename* new_smb_fname);
int orvane_mknodat(vfs_handle_struct* handle, files_struct* dirfsp, const smb_filename* smb_fname, mode_t mode,
                   SMB_DEV_T dev);

// Operations that run as root without a verdict (as_root.cc).
uint64_t orvane_disk_free(vfs_handle_struct* handle, const smb_filename* smb_fname, uint64_t* bsize,
                          uint64_t* dfree, uint64_t* dsize);
uint32_t orvane_fs_capabilities(vfs_handle_struct* handle, enum timestamp_set_resolution* p_ts_res);
int orvane_fstat(vfs_handle_struct* handle, files_struct* fsp, SMB_STRUCT_STAT* sbuf);
smb_filename* orvane_realpath(vfs_handle_struct* handle, TALLOC_CTX* ctx, const smb_filename* smb_fname);
NTSTATUS orvane_fstreaminfo(vfs_handle_struct* handle, files_struct* fsp, TALLOC_CTX* mem_ctx,
                            unsigned int* num_streams, stream_struct** streams);
NTSTATUS orvane_freaddir_attr(vfs_handle_struct* handle, files_struct* fsp, TALLOC_CTX* mem_ctx,
                              readdir_attr_data** attr_data);
tevent_req* orvane_getxattrat_send(TALLOC_CTX* mem_ctx, tevent_context* ev, vfs_handle_struct* handle,
                                   files_struct* dir_fsp, const smb_filename* smb_fname, const char* xattr_name,
                                   size_t alloc_hint);
// As in fgetxattr(2), size 0 asks only for the value's length.
ssize_t orvane_fgetxattr(vfs_handle_struct* handle, files_struct* fsp, const char* name, void* value, size_t size);
ssize_t orvane_flistxattr(vfs_handle_struct* handle, files_struct* fsp, char* list, size_t size);
int orvane_fremovexattr(vfs_handle_struct* handle, files_struct* fsp, const char* name);
int orvane_fsetxattr(vfs_handle_struct* handle, files_struct* fsp, const char* name, const void* value, size_t size,
                     int flags);

// Security descriptors, modes, owners and POSIX ACLs (nt_acl.cc).
NTSTATUS orvane_fget_nt_acl(vfs_handle_struct* handle, files_struct* fsp, uint32_t security_info,
                            TALLOC_CTX* mem_ctx, security_descriptor** ppdesc);
// Neither the sent descriptor nor its flags are read, and a later query builds the fixed
// descriptor again. The full path is built only at debug level 2, so a failed allocation changes
// the log line and not the NT_STATUS_OK result.
NTSTATUS orvane_fset_nt_acl(vfs_handle_struct* handle, files_struct* fsp, uint32_t security_info_sent,
                            const security_descriptor* psd);
// Returns 0 without calling the next module. A null or nameless fsp is logged as an empty name.
int orvane_fchmod(vfs_handle_struct* handle, files_struct* fsp, mode_t mode);
// An id of -1, which in chown means leave unchanged, is logged as 4294967295 because of the
// unsigned cast.
int orvane_fchown(vfs_handle_struct* handle, files_struct* fsp, uid_t uid, gid_t gid);
// Works from a name, not an open file, and its log line reads smb_fname->base_name directly, so
// smb_fname must not be null.
int orvane_lchown(vfs_handle_struct* handle, const smb_filename* smb_fname, uid_t uid, gid_t gid);
// theacl is neither kept nor freed, so it stays the caller's.
int orvane_acl_set_fd(vfs_handle_struct* handle, files_struct* fsp, SMB_ACL_TYPE_T type, SMB_ACL_T theacl);
// Returns 0 whether or not the directory has a default ACL, and leaves an existing one in place.
int orvane_acl_delete_def_fd(vfs_handle_struct* handle, files_struct* fsp);

}  // namespace orvane::vfs
