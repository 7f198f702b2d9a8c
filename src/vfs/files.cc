// File wrappers: SMB creates, opens, writes and closes.
//
// An SMB create reaches the module twice: once as create_file, judged by its
// create disposition and the access it asks for, and once more for each
// descriptor Samba then opens for it (openat), judged by the open flags. Samba
// 4.17 also opens "pathref" handles (O_PATH) for every name it resolves and
// every listing entry it describes; such an open reads no data and stands for
// a status query, so it is judged as one (the cached status verdict).
//
// Change events for a file written through a handle are made when the handle
// is closed: the handle remembers whether its open created the file and
// whether it was written or truncated since.
#include <fcntl.h>

#include <cstdlib>
#include <cstring>

#include "vfs/module.h"
#include "vfs/ops.h"

namespace orvane::vfs {
namespace {

bool opens_directory(const files_struct* fsp, const vfs_open_how* how)
{
    return fsp->fsp_flags.is_directory || (how->flags & O_DIRECTORY) != 0;
}

int computer_openat(vfs_handle_struct* handle, const Connection& c, const files_struct* dirfsp,
                    const smb_filename* smb_fname, files_struct* fsp, const vfs_open_how* how, bool pathref)
{
    if (!pathref && read_only_computer(c)) {
        const e_open_mode_t mode = lib.mode2orvanemode(how->flags);
        if (mode == OPENMODE_WRITE || mode == OPENMODE_CREATE) {
            DEBUG(1, ("open denied. computeracct has been set to read only, fname->base_name=%s\n",
                      smb_fname->base_name));
            errno = EACCES;
            return -1;
        }
    }
    RootHold root;
    if (!root) {
        DEBUG(0, ("%s failed to allocate perm_ctx,  fname->base_name=%s\n", __func__, smb_fname->base_name));
        errno = EACCES;
        return -1;
    }
    return SMB_VFS_NEXT_OPENAT(handle, dirfsp, smb_fname, fsp, how);
}

// A pathref open: the status query it stands for, judged by the stat
// verdict. The open reads nothing, so it is made as the user first (a
// status as root gives the same answer; root is taken only when a folder on
// the way is closed to the user). A refused name is one the listings hide:
// it answers as an absent one (refused_status_errno).
int pathref_openat(vfs_handle_struct* handle, Connection& c, const char* name, const files_struct* dirfsp,
                   const smb_filename* smb_fname, files_struct* fsp, const vfs_open_how* how)
{
    if (lib.stat_verdict(&c.pd, name, handle->conn->connectpath, 0) != 0) {
        OV_VFS_LOG(5, ("orvane:%s status of %s refused\n", __func__, name));
        errno = refused_status_errno(handle->conn, name);
        return -1;
    }
    return as_user_then_root([&] { return SMB_VFS_NEXT_OPENAT(handle, dirfsp, smb_fname, fsp, how); });
}

// The open of a named stream of a folder: the folder's own data, judged as
// such (the folder's open verdict would allow it to anyone who may open the
// folder). A refused read answers as an absent stream, as the folder's
// stream list hides it; a refused write is refused.
int folder_stream_openat(vfs_handle_struct* handle, Connection& c, const char* folder, const files_struct* dirfsp,
                         const smb_filename* smb_fname, files_struct* fsp, const vfs_open_how* how, bool pathref)
{
    const bool write = !pathref && lib.mode2orvanemode(how->flags) != OPENMODE_READ;
    if ((write || !finder_info_stream(smb_fname->stream_name)) && !folder_data_allowed(handle, c, folder, write)) {
        errno = write ? EACCES : ENOENT;
        return -1;
    }
    RootHold root;
    if (!root) {
        errno = EACCES;
        return -1;
    }
    return SMB_VFS_NEXT_OPENAT(handle, dirfsp, smb_fname, fsp, how);
}

NTSTATUS refusal_status(const char* what, const char* path)
{
    switch (errno) {
    case EACCES:
        DEBUG(2, ("orvane:%s preprpocessing actions failed with access denied error.\n", what));
        return NT_STATUS_ACCESS_DENIED;
    case ENOMEM:
        DEBUG(0, ("orvane:%s preprpocessing actions failed with no memory error.\n", what));
        return NT_STATUS_NO_MEMORY;
    default:
        DEBUG(0, ("%s: got unknown error from preprocessing, errno=%d, path=%s, will assume that access denied\n",
                  what, errno, path));
        return NT_STATUS_ACCESS_DENIED;
    }
}

// A refused open of a name the listings hide answers as an absent name's
// would, where the create would not make the name: a client cannot tell a
// hidden name from one that does not exist.
NTSTATUS refused_open(Connection& c, const char* connectpath, const char* name, uint32_t disposition,
                      NTSTATUS refusal)
{
    if ((disposition == FILE_OPEN || disposition == FILE_OVERWRITE) &&
        NT_STATUS_EQUAL(refusal, NT_STATUS_ACCESS_DENIED) && lib.stat_verdict(&c.pd, name, connectpath, 0) != 0)
        return NT_STATUS_OBJECT_NAME_NOT_FOUND;
    return refusal;
}

// Removing a folder in Samba 4.17 may open it without a descriptor (only
// DELETE asked), so the open wrapper would never see it: the checks that an
// open for deletion of a folder gets (names that may not be deleted, fixed
// folders) are made here for every create that asks to delete an existing
// folder.
bool folder_delete_allowed(Connection& c, const char* connectpath, const char* name)
{
    FullPath full_path(lib.get_full_path(connectpath, name));
    if (!full_path) {
        errno = ENOMEM;
        return false;
    }
    e_open_mode_t mode = OPENMODE_READ;
    e_fsop_type_t op = FSOP_INVAL;
    int newly_created = 0;
    struct stat st;
    RootHold handed{RootHold::Later{}};
    const int res = lib.open_preprocess(connectpath, name, &mode, &op, full_path.slot(), &newly_created, 1, &c.pd, &st,
                                        c.remote_address, handed.slot(), 0);
    handed.leave();
    return res == 0;
}

}  // namespace

int orvane_openat(vfs_handle_struct* handle, const files_struct* dirfsp, const smb_filename* smb_fname,
                  files_struct* fsp, const vfs_open_how* how)
{
    Connection* c = connection(handle, __func__);
    if (c == nullptr)
        return -1;
    const bool pathref = fsp->fsp_flags.is_pathref || (how->flags & O_PATH) != 0;
    if (c->computer)
        return computer_openat(handle, *c, dirfsp, smb_fname, fsp, how, pathref);

    // A reopen of a pathref handle names it through /proc; the handle's own
    // name says what it is. A named stream is judged as the file it belongs
    // to, by that file's handle: Samba names the stream relative to a
    // directory it does not pass here.
    const char* given = smb_fname->base_name;
    const files_struct* dir = dirfsp;
    if (fsp->base_fsp != nullptr && fsp->base_fsp->fsp_name != nullptr) {
        given = fsp->base_fsp->fsp_name->base_name;
        dir = nullptr;
    } else if (given != nullptr && std::strncmp(given, "/proc/", 6) == 0 && fsp->fsp_name != nullptr) {
        given = fsp->fsp_name->base_name;
        dir = nullptr;
    }
    ShareName name;
    if (!name.set(handle->conn, dir, given))
        return -1;
    if (fsp->base_fsp != nullptr && is_folder(fsp->base_fsp))
        return folder_stream_openat(handle, *c, name.c_str(), dirfsp, smb_fname, fsp, how, pathref);
    if (pathref)
        return pathref_openat(handle, *c, name.c_str(), dirfsp, smb_fname, fsp, how);

    const char* connectpath = handle->conn->connectpath;
    e_open_mode_t mode = lib.mode2orvanemode(how->flags);
    FullPath full_path(lib.get_full_path(connectpath, name.c_str()));
    if (!full_path) {
        errno = ENOMEM;
        return -1;
    }
    const bool directory = opens_directory(fsp, how);
    const int delete_access = directory && (fsp->access_mask & kDeleteAccess) != 0 ? 1 : 0;
    e_fsop_type_t op = FSOP_INVAL;
    int newly_created = 0;
    struct stat st;
    // The open is made as root: the root the pre-processing hands over when
    // it allows it.
    RootHold root{RootHold::Later{}};
    const int res = lib.open_preprocess(connectpath, name.c_str(), &mode, &op, full_path.slot(), &newly_created,
                                        delete_access, &c->pd, &st, c->remote_address, root.slot(), c->audit ? 1 : 0);
    if (res != 0) {
        root.leave();
        OV_VFS_LOG(2, ("orvane:%s failed to perform preprocessing actions, preprocess_res = %d, path=%s\n", __func__,
                       res, name.c_str()));
        return res;
    }
    if (!root.take()) {
        DEBUG(0, ("Failed open with mode %0x due to inablity to enforce permissions\n", static_cast<unsigned>(mode)));
        errno = EACCES;
        return -1;
    }
    const int fd = SMB_VFS_NEXT_OPENAT(handle, dirfsp, smb_fname, fsp, how);
    root.leave();
    if (mode != OPENMODE_WRITE) {
        return fd;
    }
    if (fd == -1) {
        OV_VFS_LOG(5, ("(%s:%d) SMB_VFS_NEXT_OPEN failed. \n", __func__, __LINE__));
        return fd;
    }
    if (directory || (fsp->access_mask & kWriteAccess) == 0) {
        DEBUG(10, ("%s(%d): orvane_open path=%s is a directory will not write to events file\n", __func__, __LINE__,
                   full_path.get()));
        return fd;
    }
    RootHold post_root{RootHold::Later{}};
    if (lib.open_postprocess(&st, post_root.slot(), full_path.slot(), newly_created) != 0) {
        post_root.leave();
        DEBUG(5, ("orvane:%s failed to perform postprocessing actions, path=%s\n", __func__, name.c_str()));
        return fd;
    }
    post_root.leave();
    if (HandleState* s = attach_handle_state(handle, fsp)) {
        s->data_fd = fd;
        s->is_modified = newly_created != 0 ? 1 : 0;
    }
    return fd;
}

NTSTATUS orvane_create_file(vfs_handle_struct* handle, smb_request* req, files_struct* dirfsp,
                            smb_filename* smb_fname, uint32_t access_mask, uint32_t share_access,
                            uint32_t create_disposition, uint32_t create_options, uint32_t file_attributes,
                            uint32_t oplock_request, const smb2_lease* lease, uint64_t allocation_size,
                            uint32_t private_flags, security_descriptor* sd, ea_list* ea_list,
                            files_struct** result, int* pinfo, const smb2_create_blobs* in_context_blobs,
                            smb2_create_blobs* out_context_blobs)
{
#define ORVANE_NEXT_CREATE_FILE()                                                                                 \
    SMB_VFS_NEXT_CREATE_FILE(handle, req, dirfsp, smb_fname, access_mask, share_access, create_disposition,      \
                             create_options, file_attributes, oplock_request, lease, allocation_size,             \
                             private_flags, sd, ea_list, result, pinfo, in_context_blobs, out_context_blobs)

    Connection* c = connection(handle, __func__);
    if (c == nullptr)
        return NT_STATUS_ACCESS_DENIED;
    if (c->computer) {
        RootHold root;
        if (!root)
            return NT_STATUS_NOT_CAPABLE;
        return ORVANE_NEXT_CREATE_FILE();
    }

    const char* connectpath = handle->conn->connectpath;
    ShareName name;
    if (!name.set(handle->conn, nullptr, smb_fname->base_name))
        return NT_STATUS_OBJECT_PATH_INVALID;
    FullPath full_path(lib.get_full_path(connectpath, name.c_str()));
    if (!full_path) {
        DEBUG(0, ("%s: cannot allocate memory for full_path, smb_fname->base_name=%s\n", __func__,
                  smb_fname->base_name));
        return NT_STATUS_NOT_CAPABLE;
    }
    const bool existing_folder = VALID_STAT(smb_fname->st) && S_ISDIR(smb_fname->st.st_ex_mode);
    const bool deletes_folder = existing_folder && (access_mask & kDeleteAccess) != 0;
    RootHold handed{RootHold::Later{}};
    NTSTATUS status;

    // A named stream of a folder is the folder's own data, judged as such
    // (the folder's create verdict would judge its creation or opening);
    // the stream's open is judged again when Samba makes it. A stream of a
    // file is judged as the file, below.
    if (is_named_stream(smb_fname)) {
        int kind = smb_fname->fsp != nullptr && smb_fname->fsp->base_fsp != nullptr
                       ? (is_folder(smb_fname->fsp->base_fsp) ? FSTYPE_FOLDER : FSTYPE_FILE)
                       : 0;
        const bool write =
            (access_mask & (FILE_WRITE_DATA | FILE_APPEND_DATA | SEC_STD_DELETE)) != 0 || create_disposition != FILE_OPEN;
        // Finder's information is read as the folder's attributes: the
        // folder's own verdict below judges it.
        if (kind != FSTYPE_FILE && (write || !finder_info_stream(smb_fname->stream_name))) {
            const int refused =
                lib.object_data_verdict(&c->pd, connectpath, name.c_str(), &kind, write ? 1 : 0);
            if (kind == FSTYPE_FOLDER) {
                if (refused != 0) {
                    OV_VFS_LOG(2, ("orvane:%s no rights to %s the stream %s of %s\n", __func__,
                                   write ? "write" : "read", smb_fname->stream_name, name.c_str()));
                    return write ? NT_STATUS_ACCESS_DENIED : NT_STATUS_OBJECT_NAME_NOT_FOUND;
                }
                RootHold root;
                if (!root)
                    return NT_STATUS_ACCESS_DENIED;
                return ORVANE_NEXT_CREATE_FILE();
            }
        }
    }

    // A folder's create (the directory option) and a file's are judged by
    // their own functions, and go on alike.
    const bool folder_create = (create_options & FILE_DIRECTORY_FILE) != 0;
    int file_exists = 0;
    int refused;
    if (folder_create) {
        const int may_create = create_disposition == FILE_SUPERSEDE || create_disposition == FILE_CREATE ||
                                       create_disposition == FILE_OPEN_IF || create_disposition == FILE_OVERWRITE_IF
                                   ? 1
                                   : 0;
        refused = lib.create_dir_preprocess(access_mask & kDeleteAccess, name.c_str(), full_path.slot(), may_create,
                                            connectpath, &c->pd, handed.slot());
    } else {
        const int write_requested = (access_mask & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0 ? 1 : 0;
        refused = lib.create_file_preprocess(write_requested, full_path.slot(), name.c_str(), name.c_str(),
                                             handed.slot(), &file_exists, access_mask, create_disposition,
                                             create_options, connectpath, &c->pd);
    }
    if (refused != 0) {
        status = folder_create && errno == ENOMEM ? NT_STATUS_NOT_CAPABLE : refusal_status(__func__, name.c_str());
        return refused_open(*c, connectpath, name.c_str(), create_disposition, status);
    }
    if (deletes_folder && !folder_delete_allowed(*c, connectpath, name.c_str())) {
        handed.leave();
        return NT_STATUS_ACCESS_DENIED;
    }
    status = ORVANE_NEXT_CREATE_FILE();
    handed.leave();
    if (!NT_STATUS_IS_OK(status)) {
        DEBUG(2, ("%s:NOT writing any VFS event for path=%s as we failed. ntstatus=0x%x\n", __func__, full_path.get(),
                  NT_STATUS_V(status)));
    } else if (folder_create && create_disposition == FILE_CREATE) {
        lib.create_dir_postprocess(full_path.get(), &c->pd);
    } else if (!folder_create && file_exists == 0) {
        lib.create_file_postprocess(&c->pd, full_path.get());
    }
    return status;
#undef ORVANE_NEXT_CREATE_FILE
}

int orvane_close(vfs_handle_struct* handle, files_struct* fsp)
{
    Connection* c = connection(handle, __func__);
    if (c == nullptr || c->computer)
        return SMB_VFS_NEXT_CLOSE(handle, fsp);
    if ((fsp->access_mask & kWriteAccess) != 0) {
        // Only the descriptor of the handle's own data open: Samba also
        // closes the pathref descriptor a handle had before its data open.
        HandleState* s = handle_state(handle, fsp);
        const int fd = fsp_get_pathref_fd(fsp);
        if (s != nullptr && s->data_fd != -1 && s->data_fd == fd) {
            if (c->pd.pmodify != nullptr)
                c->pd.pmodify->is_modified = s->is_modified;
            modify_file_evt_s_t* local = nullptr;
            lib.close_preprocess(c->audit ? 1 : 0, fd, &c->pd, &local, 1, c->remote_address);
            s->data_fd = -1;
            s->is_modified = 0;
        } else if (!fsp->fsp_flags.is_directory && s == nullptr) {
            DEBUG(10, ("Missed event due to missing file descriptor in fsp %s\n", fsp_str_dbg(fsp)));
        }
    }
    return SMB_VFS_NEXT_CLOSE(handle, fsp);
}

ssize_t orvane_pwrite(vfs_handle_struct* handle, files_struct* fsp, const void* data, size_t n, off_t offset)
{
    Connection* c = connection(handle, __func__);
    if (c == nullptr)
        return -1;
    RootHold root;
    const ssize_t ret = SMB_VFS_NEXT_PWRITE(handle, fsp, data, n, offset);
    root.leave();
    if (ret > 0 && !c->computer)
        mark_modified(handle, fsp);
    return ret;
}

namespace {

struct orvane_pwrite_state {
    ssize_t ret;
    vfs_handle_struct* handle;
    files_struct* fsp;
    vfs_aio_state aio;
};

void orvane_pwrite_done(tevent_req* subreq)
{
    auto* req = tevent_req_callback_data(subreq, struct tevent_req);
    auto* state = tevent_req_data(req, orvane_pwrite_state);
    state->ret = SMB_VFS_PWRITE_RECV(subreq, &state->aio);
    TALLOC_FREE(subreq);
    if (state->ret > 0) {
        const auto* c = static_cast<const Connection*>(state->handle->data);
        if (c != nullptr && !c->computer)
            mark_modified(state->handle, state->fsp);
    }
    tevent_req_done(req);
}

}  // namespace

tevent_req* orvane_pwrite_send(vfs_handle_struct* handle, TALLOC_CTX* mem_ctx, tevent_context* ev,
                               files_struct* fsp, const void* data, size_t n, off_t offset)
{
    orvane_pwrite_state* state = nullptr;
    tevent_req* req = tevent_req_create(mem_ctx, &state, orvane_pwrite_state);
    if (req == nullptr)
        return nullptr;
    state->handle = handle;
    state->fsp = fsp;
    tevent_req* subreq = SMB_VFS_NEXT_PWRITE_SEND(state, ev, handle, fsp, data, n, offset);
    if (tevent_req_nomem(subreq, req))
        return tevent_req_post(req, ev);
    tevent_req_set_callback(subreq, orvane_pwrite_done, req);
    return req;
}

ssize_t orvane_pwrite_recv(tevent_req* req, vfs_aio_state* aio_state)
{
    auto* state = tevent_req_data(req, orvane_pwrite_state);
    if (tevent_req_is_unix_error(req, &aio_state->error))
        return -1;
    *aio_state = state->aio;
    return state->ret;
}

int orvane_ftruncate(vfs_handle_struct* handle, files_struct* fsp, off_t offset)
{
    const int ret = SMB_VFS_NEXT_FTRUNCATE(handle, fsp, offset);
    const auto* c = static_cast<const Connection*>(handle->data);
    if (ret == 0 && c != nullptr && !c->computer)
        mark_modified(handle, fsp);
    return ret;
}

}  // namespace orvane::vfs
