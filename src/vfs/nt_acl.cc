// The security descriptor clients see, and the requests to change ACLs,
// modes or owners that the module accepts without doing anything.
//
// Access on the share is decided by the permission map, never by the files'
// Windows ACLs or POSIX modes. Every object therefore shows the same
// descriptor, one that lets everyone do everything, so that clients never
// refuse an action on their own: owner Creator Owner, group Creator Group,
// and a protected DACL granting full file access (0x001F01FF) to Creator
// Owner, Creator Group and Everyone. Samba's own access checks read the same
// descriptor and so never refuse what the map allows.
//
// Building the descriptor touches no file, so no switch to root is taken for
// it; the descriptor is built anew for each query, in the caller's memory.
// On a share that stacks fruit below the module, the entries fruit adds for
// macOS clients (the object's mode and owner) are kept: the descriptor below
// is read for them, as root.
#include <cstdlib>

#include "vfs/module.h"
#include "vfs/ops.h"

namespace orvane::vfs {
namespace {

constexpr uint32_t kInitialAceMask = 0x001201BF | 0x10000000;  // read/write/execute/attributes + GENERIC_ALL
constexpr uint32_t kFullFileAccess = 0x001F01FF;

// Gives every allow entry full file access.
void orvane_doctor_acl(security_descriptor* sd)
{
    if (sd == nullptr) {
        DEBUG(10, ("No DACL\n"));
        return;
    }
    if (sd->dacl == nullptr) {
        DEBUG(10, ("No DACL present\n"));
        return;
    }
    if (sd->dacl->num_aces == 0) {
        DEBUG(10, ("No ACES in DACL \n"));
        return;
    }
    for (uint32_t i = 0; i < sd->dacl->num_aces; ++i) {
        security_ace& ace = sd->dacl->aces[i];
        if (ace.type != SEC_ACE_TYPE_ACCESS_ALLOWED)
            continue;
        DEBUG(10, ("Setting ACE perms old %0x new %0x\n", ace.access_mask, kFullFileAccess));
        ace.access_mask = kFullFileAccess;
    }
}

// Success in every case; *psd is set only when the descriptor was built.
NTSTATUS orvane_create_standard_secdesc(TALLOC_CTX* mem_ctx, uint32_t security_info, security_descriptor** psd)
{
    security_acl* dacl = nullptr;
    security_ace* aces = nullptr;
    if ((security_info & SECINFO_DACL) != 0 && (security_info & SECINFO_PROTECTED_DACL) == 0) {
        aces = talloc_zero_array(mem_ctx, security_ace, 3);
        if (aces == nullptr) {
            DEBUG(0, ("Cannot allocate ace list\n"));
            return NT_STATUS_OK;
        }
        init_sec_ace(&aces[0], &global_sid_Creator_Owner, SEC_ACE_TYPE_ACCESS_ALLOWED, kInitialAceMask, 0);
        init_sec_ace(&aces[1], &global_sid_Creator_Group, SEC_ACE_TYPE_ACCESS_ALLOWED, kInitialAceMask, 0);
        init_sec_ace(&aces[2], &global_sid_World, SEC_ACE_TYPE_ACCESS_ALLOWED, kInitialAceMask, 0);
        dacl = make_sec_acl(mem_ctx, NT4_ACL_REVISION, 3, aces);
        if (dacl == nullptr) {
            DEBUG(0, ("Cannot create standard orvane acl\n"));
            TALLOC_FREE(aces);
            return NT_STATUS_OK;
        }
    }
    size_t size = 0;
    security_descriptor* sd =
        make_standard_sec_desc(mem_ctx, (security_info & SECINFO_OWNER) != 0 ? &global_sid_Creator_Owner : nullptr,
                               (security_info & SECINFO_GROUP) != 0 ? &global_sid_Creator_Group : nullptr, dacl, &size);
    // The descriptor holds its own copy of the DACL.
    TALLOC_FREE(dacl);
    TALLOC_FREE(aces);
    if (sd == nullptr) {
        DEBUG(0, ("Cannot create standard security descriptor\n"));
        return NT_STATUS_OK;
    }
    sd->type |= SEC_DESC_DACL_PROTECTED;
    if (sd->dacl != nullptr)
        dacl_sort_into_canonical_order(sd->dacl->aces, sd->dacl->num_aces);
    *psd = sd;
    return NT_STATUS_OK;
}

const char* fsp_name_text(const files_struct* fsp)
{
    return fsp != nullptr && fsp->fsp_name != nullptr && fsp->fsp_name->base_name != nullptr
               ? fsp->fsp_name->base_name
               : "";
}

// An entry of the MS NFS style: S-1-5-88-3-<mode>, -1-<uid>, -2-<gid>.
bool nfs_entry(const security_ace& ace)
{
    return dom_sid_in_domain(&global_sid_Unix_NFS_Mode, &ace.trustee) ||
           dom_sid_in_domain(&global_sid_Unix_NFS_Users, &ace.trustee) ||
           dom_sid_in_domain(&global_sid_Unix_NFS_Groups, &ace.trustee);
}

// fruit, below this module on a share for macOS clients, adds to a
// descriptor entries of the MS NFS style that carry the object's mode, owner
// and group, and macOS clients read them from there. They grant and deny
// nothing (deny entries with no access bits), so the fixed descriptor keeps
// those that fruit gives the object.
void keep_nfs_entries(vfs_handle_struct* handle, files_struct* fsp, uint32_t security_info, security_descriptor* sd)
{
    if (sd == nullptr || sd->dacl == nullptr)
        return;
    TALLOC_CTX* frame = talloc_stackframe();
    security_descriptor* below = nullptr;
    NTSTATUS status;
    {
        RootHold root;  // the descriptor below is read from the object
        status = SMB_VFS_NEXT_FGET_NT_ACL(handle, fsp, security_info, frame, &below);
    }
    if (NT_STATUS_IS_OK(status) && below != nullptr && below->dacl != nullptr) {
        for (uint32_t i = 0; i < below->dacl->num_aces; ++i) {
            const security_ace& ace = below->dacl->aces[i];
            if (nfs_entry(ace) && !NT_STATUS_IS_OK(security_descriptor_dacl_add(sd, &ace)))
                DEBUG(1, ("%s: cannot keep an NFS entry of %s\n", __func__, fsp_name_text(fsp)));
        }
    }
    TALLOC_FREE(frame);
}

}  // namespace

NTSTATUS orvane_fget_nt_acl(vfs_handle_struct* handle, files_struct* fsp, uint32_t security_info,
                            TALLOC_CTX* mem_ctx, security_descriptor** ppdesc)
{
    DEBUG(5, ("orvane:%s %s\n", __func__, fsp_name_text(fsp)));
    *ppdesc = nullptr;
    const NTSTATUS status = orvane_create_standard_secdesc(mem_ctx, security_info, ppdesc);
    // Samba's callers read the descriptor whenever the query succeeds.
    if (*ppdesc == nullptr)
        return NT_STATUS_NO_MEMORY;
    orvane_doctor_acl(*ppdesc);
    const auto* c = static_cast<const Connection*>(handle->data);
    if (c != nullptr && c->fruit_below)
        keep_nfs_entries(handle, fsp, security_info, *ppdesc);
    return status;
}

NTSTATUS orvane_fset_nt_acl(vfs_handle_struct* handle, files_struct* fsp, uint32_t /*security_info_sent*/,
                            const security_descriptor* /*psd*/)
{
    if (CHECK_DEBUGLVL(2)) {
        FullPath full_path(lib.get_full_path(handle->conn->connectpath, fsp_name_text(fsp)));
        if (!full_path)
            DEBUG(2, ("%s: unable to allocate full_path, fsp->fsp_name->base_name=%s\n", __func__, fsp_name_text(fsp)));
        else
            DEBUG(2, ("silently failing permissions to set perms for path %s %s\n", full_path.get(), fsp_str_dbg(fsp)));
    }
    return NT_STATUS_OK;
}

int orvane_fchmod(vfs_handle_struct* /*handle*/, files_struct* fsp, mode_t mode)
{
    DEBUG(10, ("silently failing permissions to set perms %o on %s\n", static_cast<unsigned>(mode),
               fsp_name_text(fsp)));
    return 0;
}

// Owners are accepted and ignored like modes: the owner of a user's Private
// folder is what makes it theirs, so a client (through the SMB1 UNIX
// extensions) must not change it, and with root's rights it could.
int orvane_fchown(vfs_handle_struct* /*handle*/, files_struct* fsp, uid_t uid, gid_t gid)
{
    DEBUG(10, ("silently failing to set owner %u:%u on %s\n", static_cast<unsigned>(uid), static_cast<unsigned>(gid),
               fsp_name_text(fsp)));
    return 0;
}

int orvane_lchown(vfs_handle_struct* /*handle*/, const smb_filename* smb_fname, uid_t uid, gid_t gid)
{
    DEBUG(10, ("silently failing to set owner %u:%u on %s\n", static_cast<unsigned>(uid), static_cast<unsigned>(gid),
               smb_fname->base_name));
    return 0;
}

int orvane_acl_set_fd(vfs_handle_struct* /*handle*/, files_struct* fsp, SMB_ACL_TYPE_T /*type*/,
                      SMB_ACL_T /*theacl*/)
{
    DEBUG(10, ("silently failing permissions to set perms %s\n", fsp_name_text(fsp)));
    return 0;
}

int orvane_acl_delete_def_fd(vfs_handle_struct* /*handle*/, files_struct* fsp)
{
    DEBUG(10, ("silently failing permissions to set perms %s\n", fsp_name_text(fsp)));
    return 0;
}

}  // namespace orvane::vfs
