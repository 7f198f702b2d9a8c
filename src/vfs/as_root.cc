// Operations that need no verdict but must not be refused by the ownership
// and modes on disk: they run as root through the next module (a
// per-thread switch: they create nothing), or, for the reads a listing makes
// for every entry, as the user first and as root when access was refused.
//
// fstat is left as it comes: a status of an open descriptor consults no
// permission, so taking root for it would only cost two identity switches on
// one of Samba's most frequent calls.
#include <cstring>

#include "vfs/module.h"
#include "vfs/ops.h"

namespace orvane::vfs {
namespace {

// The appliance's own attributes (the fixed-folder mark, the modifying user)
// are written by the library itself, never through Samba. Samba offers the
// "user." namespace to clients as SMB extended attributes; without this
// refusal a client could take the fixed mark off a folder and then delete it.
bool reserved_attribute(const char* name)
{
    return name != nullptr && std::strncmp(name, "user.orvane.", 12) == 0;
}

bool refuse_reserved(const char* name, const char* caller)
{
    if (!reserved_attribute(name))
        return false;
    DEBUG(1, ("%s: refusing a client change of the reserved attribute %s\n", caller, name));
    errno = EACCES;
    return true;
}

// An extended attribute that clients see as an EA of its object: any but
// the system's and those Samba keeps for itself (DOS attributes, streams,
// ACLs, Finder's information).
bool client_attribute(const char* name)
{
    // Samba reads the DOS attributes of every listed entry: that name is
    // known without Samba's comparison of every reserved name, which
    // ignores case character by character.
    if (name != nullptr && std::strcmp(name, SAMBA_XATTR_DOS_ATTRIB) == 0)
        return false;
    return name != nullptr && std::strncmp(name, "system.", 7) != 0 && !samba_private_attr_name(name);
}

// Whether the connection's user may read the data of the folder `fsp`;
// computer accounts go by their own rule.
bool folder_data_readable(vfs_handle_struct* handle, const files_struct* fsp, const char* caller)
{
    Connection* c = connection(handle, caller);
    if (c == nullptr)
        return false;
    if (c->computer)
        return true;
    ShareName name;
    if (fsp->fsp_name == nullptr || !name.set(handle->conn, nullptr, fsp->fsp_name->base_name))
        return false;
    return folder_data_allowed(handle, *c, name.c_str(), false);
}

}  // namespace

uint64_t orvane_disk_free(vfs_handle_struct* handle, const smb_filename* smb_fname, uint64_t* bsize, uint64_t* dfree,
                          uint64_t* dsize)
{
    RootHold root;
    return SMB_VFS_NEXT_DISK_FREE(handle, smb_fname, bsize, dfree, dsize);
}

uint32_t orvane_fs_capabilities(vfs_handle_struct* handle, enum timestamp_set_resolution* p_ts_res)
{
    RootHold root;
    return SMB_VFS_NEXT_FS_CAPABILITIES(handle, p_ts_res);
}

int orvane_fstat(vfs_handle_struct* handle, files_struct* fsp, SMB_STRUCT_STAT* sbuf)
{
    return SMB_VFS_NEXT_FSTAT(handle, fsp, sbuf);
}

smb_filename* orvane_realpath(vfs_handle_struct* handle, TALLOC_CTX* ctx, const smb_filename* smb_fname)
{
    RootHold root;
    return SMB_VFS_NEXT_REALPATH(handle, ctx, smb_fname);
}

// The streams of a folder the user may not read are hidden (Finder's
// information excepted): its stream list holds none of them, as opening one
// answers as an absent stream.
NTSTATUS orvane_fstreaminfo(vfs_handle_struct* handle, files_struct* fsp, TALLOC_CTX* mem_ctx,
                            unsigned int* num_streams, stream_struct** streams)
{
    const unsigned int before = *num_streams;
    NTSTATUS status;
    {
        RootHold root;
        status = SMB_VFS_NEXT_FSTREAMINFO(handle, fsp, mem_ctx, num_streams, streams);
    }
    if (!NT_STATUS_IS_OK(status) || !is_folder(fsp))
        return status;
    const auto hidden = [](const stream_struct& s) { return !finder_info_stream(s.name); };
    bool any = false;
    for (unsigned int i = before; i < *num_streams && !any; ++i)
        any = hidden((*streams)[i]);
    if (!any || folder_data_readable(handle, fsp, __func__))
        return status;
    unsigned int kept = before;
    for (unsigned int i = before; i < *num_streams; ++i)
        if (!hidden((*streams)[i]))
            (*streams)[kept++] = (*streams)[i];
    *num_streams = kept;
    return status;
}

NTSTATUS orvane_freaddir_attr(vfs_handle_struct* handle, files_struct* fsp, TALLOC_CTX* mem_ctx,
                              readdir_attr_data** attr_data)
{
    const NTSTATUS status = SMB_VFS_NEXT_FREADDIR_ATTR(handle, fsp, mem_ctx, attr_data);
    if (!NT_STATUS_EQUAL(status, NT_STATUS_ACCESS_DENIED))
        return status;
    RootHold root;
    return SMB_VFS_NEXT_FREADDIR_ATTR(handle, fsp, mem_ctx, attr_data);
}

// The read runs later, possibly in a worker thread, with the identity current
// when it is sent: root.
tevent_req* orvane_getxattrat_send(TALLOC_CTX* mem_ctx, tevent_context* ev, vfs_handle_struct* handle,
                                   files_struct* dir_fsp, const smb_filename* smb_fname, const char* xattr_name,
                                   size_t alloc_hint)
{
    RootHold root;
    return SMB_VFS_NEXT_GETXATTRAT_SEND(mem_ctx, ev, handle, dir_fsp, smb_fname, xattr_name, alloc_hint);
}

// Reads that Samba makes for every entry of a listing (DOS attributes in
// "user.DOSATTRIB", the names of a file's attributes for its EA size, the
// extra listing data of modules such as fruit) are tried as the user first
// and taken again as root only when access was refused: the answer is the
// same, and most entries cost no identity switch.
//  - Reading a "user." attribute asks only for read access to the file.
//    Other namespaces answer differently for root (a "trusted." attribute
//    reads as missing for others), so they are read as root at once.
//  - Listing attribute names asks for no access at all; only "trusted."
//    names are left out for others, and Samba offers clients "user." names
//    alone.
//  - A module's listing data is read through the top of the chain again,
//    so through these wrappers.
//  - A folder's extended attributes that clients see as its EAs are its
//    data: for a user who may not read the folder they are hidden, as if it
//    had none (Samba reads them for listings too, where an error would cost
//    the entry). Its DOS attributes and the others Samba keeps for itself
//    are its attributes, read by whoever may see it.
ssize_t orvane_fgetxattr(vfs_handle_struct* handle, files_struct* fsp, const char* name, void* value, size_t size)
{
    if (is_folder(fsp) && client_attribute(name) && !folder_data_readable(handle, fsp, __func__)) {
        errno = ENODATA;  // as for an attribute it does not have
        return -1;
    }
    const auto read = [&] { return SMB_VFS_NEXT_FGETXATTR(handle, fsp, name, value, size); };
    if (name != nullptr && std::strncmp(name, "user.", 5) == 0)
        return as_user_then_root(read);
    RootHold root;
    return read();
}

ssize_t orvane_flistxattr(vfs_handle_struct* handle, files_struct* fsp, char* list, size_t size)
{
    const ssize_t length = as_user_then_root([&] { return SMB_VFS_NEXT_FLISTXATTR(handle, fsp, list, size); });
    // A size query (no buffer) is answered as it is: no more than that is
    // ever returned.
    if (length <= 0 || size == 0 || list == nullptr || !is_folder(fsp))
        return length;
    bool any = false;
    for (const char* n = list; n < list + length && !any; n += std::strlen(n) + 1)
        any = client_attribute(n);
    if (!any || folder_data_readable(handle, fsp, __func__))
        return length;
    char* kept = list;
    for (const char* n = list; n < list + length;) {
        const size_t len = std::strlen(n) + 1;
        if (!client_attribute(n)) {
            std::memmove(kept, n, len);
            kept += len;
        }
        n += len;
    }
    return kept - list;
}

// Changing an attribute (DOS attributes live in "user.DOSATTRIB", a
// stream of a macOS share in another "user." name) needs write rights on
// the object; the change runs as root when they are there.
int orvane_fremovexattr(vfs_handle_struct* handle, files_struct* fsp, const char* name)
{
    if (refuse_reserved(name, __func__))
        return -1;
    MetadataChange change(handle, fsp, __func__);
    if (!change)
        return -1;
    return SMB_VFS_NEXT_FREMOVEXATTR(handle, fsp, name);
}

int orvane_fsetxattr(vfs_handle_struct* handle, files_struct* fsp, const char* name, const void* value, size_t size,
                     int flags)
{
    if (refuse_reserved(name, __func__))
        return -1;
    MetadataChange change(handle, fsp, __func__);
    if (!change)
        return -1;
    return SMB_VFS_NEXT_FSETXATTR(handle, fsp, name, value, size, flags);
}

}  // namespace orvane::vfs
