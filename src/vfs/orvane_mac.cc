// vfs_orvane_mac: the Samba VFS module that stacks the appliance's
// permission enforcement and event recording into every SMB file operation.
//
// Samba loads the module into each worker process and calls
// samba_init_module once; the module registers its operation table under the
// name "orvane_mac". Operations it does not list go straight to the next
// module in the share's chain. Today connect and disconnect pass through and
// log; the library's processing is bound here as it arrives.
#include "vfs/samba.h"

#undef DBGC_CLASS
#define DBGC_CLASS DBGC_VFS

namespace {

constexpr const char* kModuleName = "orvane_mac";

int orvane_connect(vfs_handle_struct* handle, const char* service, const char* user)
{
    DEBUG(10, ("%s: connect to service %s as user %s\n", kModuleName, service, user));
    return SMB_VFS_NEXT_CONNECT(handle, service, user);
}

void orvane_disconnect(vfs_handle_struct* handle)
{
    DEBUG(10, ("%s: disconnect\n", kModuleName));
    SMB_VFS_NEXT_DISCONNECT(handle);
}

// Designated initializers must follow the order of struct vfs_fn_pointers.
vfs_fn_pointers vfs_orvane_mac_fns = {
    .connect_fn = orvane_connect,
    .disconnect_fn = orvane_disconnect,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) NTSTATUS samba_init_module(TALLOC_CTX* ctx);

extern "C" NTSTATUS samba_init_module(TALLOC_CTX*)
{
    NTSTATUS status = smb_register_vfs(SMB_VFS_INTERFACE_VERSION, kModuleName, &vfs_orvane_mac_fns);
    DEBUG(2, ("%s: registered with VFS interface %d: %s\n", kModuleName, SMB_VFS_INTERFACE_VERSION,
              nt_errstr(status)));
    return status;
}
