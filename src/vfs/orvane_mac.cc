// vfs_orvane_mac: the Samba VFS module that stacks the appliance's
// permission enforcement and event recording into every SMB file operation.
//
// Samba loads the module into each worker process and calls
// samba_init_module once; the module binds liborvanevfs, takes the library's
// copy of the daemon's configuration, and registers its operation table
// under the name "orvane_mac". The module holds no rules of its own: each
// wrapper asks the library before the next module performs an operation and
// tells it afterwards. Operations not listed below go straight to the next
// module in the share's chain.
#include "vfs/module.h"
#include "vfs/ops.h"

namespace orvane::vfs {
namespace {

// Designated initializers must follow the order of struct vfs_fn_pointers.
vfs_fn_pointers vfs_orvane_mac_fns = {
    .connect_fn = orvane_connect,
    .disconnect_fn = orvane_disconnect,
    .disk_free_fn = orvane_disk_free,
    .fs_capabilities_fn = orvane_fs_capabilities,

    .fdopendir_fn = orvane_fdopendir,
    .readdir_fn = orvane_readdir,
    .seekdir_fn = orvane_seekdir,
    .telldir_fn = orvane_telldir,
    .rewind_dir_fn = orvane_rewinddir,
    .mkdirat_fn = orvane_mkdirat,
    .closedir_fn = orvane_closedir,

    .openat_fn = orvane_openat,
    .create_file_fn = orvane_create_file,
    .close_fn = orvane_close,
    .pwrite_fn = orvane_pwrite,
    .pwrite_send_fn = orvane_pwrite_send,
    .pwrite_recv_fn = orvane_pwrite_recv,
    .renameat_fn = orvane_renameat,
    .stat_fn = orvane_stat,
    .fstat_fn = orvane_fstat,
    .lstat_fn = orvane_lstat,
    .fstatat_fn = orvane_fstatat,
    .unlinkat_fn = orvane_unlinkat,
    .fchmod_fn = orvane_fchmod,
    .fchown_fn = orvane_fchown,
    .lchown_fn = orvane_lchown,
    .chdir_fn = orvane_chdir,
    .fntimes_fn = orvane_fntimes,
    .ftruncate_fn = orvane_ftruncate,
    .symlinkat_fn = orvane_symlinkat,
    .linkat_fn = orvane_linkat,
    .mknodat_fn = orvane_mknodat,
    .realpath_fn = orvane_realpath,
    .fstreaminfo_fn = orvane_fstreaminfo,

    .fget_nt_acl_fn = orvane_fget_nt_acl,
    .fset_nt_acl_fn = orvane_fset_nt_acl,

    .sys_acl_set_fd_fn = orvane_acl_set_fd,
    .sys_acl_delete_def_fd_fn = orvane_acl_delete_def_fd,

    .getxattrat_send_fn = orvane_getxattrat_send,
    .fgetxattr_fn = orvane_fgetxattr,
    .flistxattr_fn = orvane_flistxattr,
    .fremovexattr_fn = orvane_fremovexattr,
    .fsetxattr_fn = orvane_fsetxattr,

    .freaddir_attr_fn = orvane_freaddir_attr,
};

NTSTATUS init_samba_module()
{
    DEBUG(10, ("Loading orvane module...\n"));
    if (lib.read_orvane_config() < 0) {
        DEBUG(1, ("vfs_orvane_init: can't get config, perhaps sweeper was not started yet\n"));
        return NT_STATUS_ACCESS_DENIED;
    }
    lib.set_reserved_user_uid();
    const NTSTATUS status = smb_register_vfs(SMB_VFS_INTERFACE_VERSION, kModuleName, &vfs_orvane_mac_fns);
    DEBUG(2, ("%s: registered with VFS interface %d: %s\n", kModuleName, SMB_VFS_INTERFACE_VERSION,
              nt_errstr(status)));
    return status;
}

}  // namespace
}  // namespace orvane::vfs

extern "C" __attribute__((visibility("default"))) NTSTATUS samba_init_module(TALLOC_CTX* ctx);

extern "C" NTSTATUS samba_init_module(TALLOC_CTX*)
{
    DEBUG(5, ("%s:  ENTRY\n", __func__));
    // A worker that cannot bind the library refuses the module (the share
    // then refuses tree connects) instead of ending the process, which would
    // drop the client's other shares with it.
    if (!orvane::vfs::bind_library())
        return NT_STATUS_DLL_INIT_FAILED;
    return orvane::vfs::init_samba_module();
}
