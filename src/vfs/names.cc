// Wrappers of operations on names: rename, unlink and rmdir, status queries,
// timestamps, links.
//
// Status results gain the permission bits for others (0007): Samba's own
// checks on the mode it is shown must never refuse what the permission map
// allows. The files themselves are never changed.
#include <fcntl.h>

#include <cstdlib>

#include "vfs/module.h"
#include "vfs/ops.h"

namespace orvane::vfs {
namespace {

constexpr mode_t kOthersAll = 0007;

// Marks every handle of this connection that has the renamed file open for
// writing: the rename is a change its close reports.
void mark_renamed_handles(vfs_handle_struct* handle, const smb_filename* src)
{
    if (!VALID_STAT(src->st))
        return;
    const file_id id = vfs_file_id_from_sbuf(handle->conn, &src->st);
    for (files_struct* fsp = file_find_di_first(handle->conn->sconn, id, false); fsp != nullptr;
         fsp = file_find_di_next(fsp, false)) {
        if (fsp->conn == handle->conn && (fsp->access_mask & kWriteAccess) != 0)
            mark_modified(handle, fsp);
    }
}

// A removal judged by its pre-processing function (which hands root over
// when it allows), made as root, and recorded by its post-processing
// function when it succeeded.
template <typename Pre, typename Post>
int judged_removal(vfs_handle_struct* handle, files_struct* dirfsp, const smb_filename* smb_fname, int flags,
                   const char* name, const char* caller, Pre pre, Post post)
{
    FullPath full_path;
    RootHold handed{RootHold::Later{}};
    if (pre(full_path.slot(), handed.slot()) != 0) {
        OV_VFS_LOG(2, ("orvane:%s failed to perform preprocessing actions, path=%s\n", caller, name));
        return -1;
    }
    const int ret = SMB_VFS_NEXT_UNLINKAT(handle, dirfsp, smb_fname, flags);
    handed.leave();
    if (ret != 0)
        OV_VFS_LOG(2, ("(%s:%d) Failed event, full_path=%s\n", caller, __LINE__, full_path.get()));
    else
        post(full_path.get());
    return ret;
}

int rmdir_at(vfs_handle_struct* handle, Connection& c, files_struct* dirfsp, const smb_filename* smb_fname, int flags)
{
    // As root, as its mkdir was: a folder a computer account made must be
    // one it can remove.
    if (c.computer)
        return computer_change(c, "rmdir", [&] { return std::string("path=") + smb_fname->base_name; },
                               [&] { return SMB_VFS_NEXT_UNLINKAT(handle, dirfsp, smb_fname, flags); });
    ShareName name;
    if (!name.set(handle->conn, dirfsp, smb_fname->base_name))
        return -1;
    return judged_removal(
        handle, dirfsp, smb_fname, flags, name.c_str(), __func__,
        [&](char** full_path, ov_perm_ctx_t** root) {
            return lib.rmdir_preprocess(full_path, handle->conn->connectpath, name.c_str(), &c.pd, root);
        },
        [](const char* full_path) { lib.rmdir_postprocess(full_path); });
}

}  // namespace

int orvane_unlinkat(vfs_handle_struct* handle, files_struct* dirfsp, const smb_filename* smb_fname, int flags)
{
    Connection* c = connection(handle, __func__);
    if (c == nullptr)
        return -1;
    if ((flags & AT_REMOVEDIR) != 0)
        return rmdir_at(handle, *c, dirfsp, smb_fname, flags);

    if (c->computer)
        return computer_change(*c, "unlink", [&] { return std::string("path->base_name=") + smb_fname->base_name; },
                               [&] { return SMB_VFS_NEXT_UNLINKAT(handle, dirfsp, smb_fname, flags); });
    ShareName name;
    if (!name.set(handle->conn, dirfsp, smb_fname->base_name))
        return -1;
    // A stream is part of its file, not an object of the share: removing it
    // changes the file, which needs write rights on it, and makes no event.
    if (smb_fname->stream_name != nullptr && smb_fname->stream_name[0] != '\0') {
        DEBUG(5, ("%s: removing the stream %s of %s\n", __func__, smb_fname->stream_name, name.c_str()));
        RootHold handed{RootHold::Later{}};
        if (lib.chattr_preprocess(handle->conn->connectpath, name.c_str(), &c->pd, handed.slot()) != 0)
            return -1;
        const int ret = SMB_VFS_NEXT_UNLINKAT(handle, dirfsp, smb_fname, flags);
        handed.leave();
        return ret;
    }
    return judged_removal(
        handle, dirfsp, smb_fname, flags, name.c_str(), __func__,
        [&](char** full_path, ov_perm_ctx_t** root) {
            return lib.unlink_preprocess(handle->conn->connectpath, name.c_str(), full_path, &c->pd, root);
        },
        [](const char* full_path) { lib.unlink_postprocess(full_path); });
}

int orvane_renameat(vfs_handle_struct* handle, files_struct* srcdir_fsp, const smb_filename* smb_fname_src,
                    files_struct* dstdir_fsp, const smb_filename* smb_fname_dst)
{
    Connection* c = connection(handle, __func__);
    if (c == nullptr)
        return -1;
    if (c->computer)
        return computer_change(*c, "rename",
                               [&] {
                                   return std::string("oldname->base_name=") + smb_fname_src->base_name +
                                          ", newname->base_name=" + smb_fname_dst->base_name;
                               },
                               [&] { return SMB_VFS_NEXT_RENAMEAT(handle, srcdir_fsp, smb_fname_src, dstdir_fsp,
                                                                  smb_fname_dst); });
    ShareName old_name;
    ShareName new_name;
    if (!old_name.set(handle->conn, srcdir_fsp, smb_fname_src->base_name) ||
        !new_name.set(handle->conn, dstdir_fsp, smb_fname_dst->base_name))
        return -1;
    int isdir = 0;
    int is_nav = 0;
    FullPath old_full_path;
    FullPath new_full_path;
    RootHold handed{RootHold::Later{}};
    if (lib.rename_preprocess(old_name.c_str(), new_name.c_str(), handle->conn->connectpath, handed.slot(), &isdir, &c->pd,
                              &is_nav, old_full_path.slot(), new_full_path.slot()) != 0) {
        OV_VFS_LOG(2, ("orvane:%s failed to perform preprocessing actions, %s -> %s\n", __func__, old_name.c_str(),
                       new_name.c_str()));
        return -1;
    }
    const int ret = SMB_VFS_NEXT_RENAMEAT(handle, srcdir_fsp, smb_fname_src, dstdir_fsp, smb_fname_dst);
    handed.leave();
    if (ret != 0) {
        OV_VFS_LOG(2, ("(%s:%d) Failed event, old_full_path=%s, new_full_path=%s\n", __func__, __LINE__,
                       old_full_path.get(), new_full_path.get()));
    } else {
        mark_renamed_handles(handle, smb_fname_src);
        lib.rename_postprocess(new_full_path.get(), old_full_path.get(), isdir, &c->pd);
    }
    return ret;
}

namespace {

// The status wrappers share one frame: the stat verdict, or the lstat
// verdict when a final symbolic link is not followed; the next module's call;
// the others' bits added to the reported mode (after a stat in every case,
// after an lstat on success). A refused status is that of a name the
// listings hide: it answers as an absent name does, so that a client cannot
// learn by guessing which hidden names exist.
template <typename Next>
int judged_status(vfs_handle_struct* handle, const files_struct* dirfsp, const char* base_name, bool nofollow,
                  SMB_STRUCT_STAT* sbuf, const char* caller, Next next)
{
    Connection* c = connection(handle, caller);
    if (c == nullptr)
        return -1;
    if (c->computer) {
        RootHold root;
        return next();
    }
    ShareName name;
    if (!name.set(handle->conn, dirfsp, base_name))
        return -1;
    if (!nofollow) {
        // A status reads nothing: it is taken as the user first, as root only
        // when a folder on the way is closed to the user (the answer is the
        // same), and taken before the verdict, which then knows the object's
        // kind without taking the status again. A refused status leaves the
        // caller's buffer as it was.
        const SMB_STRUCT_STAT before = *sbuf;
        const int ret = as_user_then_root(next);
        const int err = errno;
        const int kind = ret == 0 ? (S_ISDIR(sbuf->st_ex_mode) ? FSTYPE_FOLDER : FSTYPE_FILE)
                         : err == ENOENT ? FSTYPE_DOES_NOT_EXIST
                                         : 0;
        if (lib.stat_verdict(&c->pd, name.c_str(), handle->conn->connectpath, kind) != 0) {
            OV_VFS_LOG(5, ("orvane:%s status of %s refused\n", caller, name.c_str()));
            *sbuf = before;
            errno = refused_status_errno(handle->conn, name.c_str());
            return -1;
        }
        sbuf->st_ex_mode |= kOthersAll;
        errno = err;
        return ret;
    }
    RootHold handed{RootHold::Later{}};
    if (lib.lstat_preprocess(handle->conn->connectpath, name.c_str(), handed.slot(), &c->pd) != 0) {
        OV_VFS_LOG(5, ("orvane:%s failed to perform preprocessing actions, path=%s\n", caller, name.c_str()));
        errno = refused_status_errno(handle->conn, name.c_str());
        return -1;
    }
    const int ret = next();
    handed.leave();
    if (ret == 0)
        sbuf->st_ex_mode |= kOthersAll;
    return ret;
}

}  // namespace

int orvane_stat(vfs_handle_struct* handle, smb_filename* smb_fname)
{
    return judged_status(handle, nullptr, smb_fname->base_name, false, &smb_fname->st, __func__,
                         [&] { return SMB_VFS_NEXT_STAT(handle, smb_fname); });
}

int orvane_lstat(vfs_handle_struct* handle, smb_filename* smb_fname)
{
    return judged_status(handle, nullptr, smb_fname->base_name, true, &smb_fname->st, __func__,
                         [&] { return SMB_VFS_NEXT_LSTAT(handle, smb_fname); });
}

// Samba 4.17's status query relative to a directory handle: judged as stat,
// or as lstat when it does not follow a final symbolic link.
int orvane_fstatat(vfs_handle_struct* handle, const files_struct* dirfsp, const smb_filename* smb_fname,
                   SMB_STRUCT_STAT* sbuf, int flags)
{
    return judged_status(handle, dirfsp, smb_fname->base_name, (flags & AT_SYMLINK_NOFOLLOW) != 0, sbuf, __func__,
                         [&] { return SMB_VFS_NEXT_FSTATAT(handle, dirfsp, smb_fname, sbuf, flags); });
}

// Times set through a handle the client opened to write data (Samba's own
// write-time updates among them) were judged with that open. Any other
// change of times needs write rights on the object, as attributes do.
int orvane_fntimes(vfs_handle_struct* handle, files_struct* fsp, smb_file_time* ft)
{
    Connection* c = connection(handle, __func__);
    if (c == nullptr)
        return -1;
    const bool writer = (fsp->access_mask & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
    if (c->computer || !writer) {
        MetadataChange change(handle, fsp, __func__);
        if (!change)
            return -1;
        if (c->computer)
            return SMB_VFS_NEXT_FNTIMES(handle, fsp, ft);
    }
    ShareName name;
    if (!name.set(handle->conn, nullptr, fsp->fsp_name->base_name))
        return -1;
    RootHold handed{RootHold::Later{}};
    if (fsp->fsp_flags.is_directory || S_ISDIR(fsp->fsp_name->st.st_ex_mode)) {
        lib.ntimes_dir_preprocess(handed.slot(), name.c_str());
        const int ret = SMB_VFS_NEXT_FNTIMES(handle, fsp, ft);
        const int saved = errno;
        lib.ntimes_dir_postprocess(handed.slot());
        errno = saved;
        return ret;
    }
    FullPath full_path;
    const int res = lib.ntimes_file_preprocess(full_path.slot(), handle->conn->connectpath, name.c_str(), handed.slot());
    if (res != 0)
        return res;
    const int ret = SMB_VFS_NEXT_FNTIMES(handle, fsp, ft);
    handed.leave();
    if (ret == 0)
        lib.ntimes_file_postprocess(full_path.get(), &c->pd);  // as the user: the event records who
    return ret;
}

// A hard link makes a new name for a file: judged as creating that name and
// writing and deleting the file. Symbolic links and special files are never
// made for clients: a link could lead anywhere, inside the share or out.
int orvane_linkat(vfs_handle_struct* handle, files_struct* srcfsp, const smb_filename* old_smb_fname,
                  files_struct* dstfsp, const smb_filename* new_smb_fname, int flags)
{
    Connection* c = connection(handle, __func__);
    if (c == nullptr)
        return -1;
    if (c->computer)
        return computer_change(*c, "link", [&] { return std::string("path=") + new_smb_fname->base_name; }, [&] {
            return SMB_VFS_NEXT_LINKAT(handle, srcfsp, old_smb_fname, dstfsp, new_smb_fname, flags);
        });
    ShareName old_name;
    ShareName new_name;
    if (!old_name.set(handle->conn, srcfsp, old_smb_fname->base_name) ||
        !new_name.set(handle->conn, dstfsp, new_smb_fname->base_name))
        return -1;
    FullPath new_full_path;
    RootHold handed{RootHold::Later{}};
    if (lib.link_preprocess(handle->conn->connectpath, old_name.c_str(), new_name.c_str(), new_full_path.slot(), &c->pd,
                            handed.slot()) != 0) {
        OV_VFS_LOG(2, ("orvane:%s refused a link of %s as %s\n", __func__, old_name.c_str(), new_name.c_str()));
        return -1;
    }
    const int ret = SMB_VFS_NEXT_LINKAT(handle, srcfsp, old_smb_fname, dstfsp, new_smb_fname, flags);
    handed.leave();
    if (ret == 0)
        lib.link_postprocess(new_full_path.get(), &c->pd);  // as the user: the event records who
    return ret;
}

int orvane_symlinkat(vfs_handle_struct*, const smb_filename* link_contents, files_struct*,
                     const smb_filename* new_smb_fname)
{
    DEBUG(1, ("orvane: refusing a client's symbolic link %s -> %s\n", new_smb_fname->base_name,
              link_contents->base_name));
    errno = EACCES;
    return -1;
}

int orvane_mknodat(vfs_handle_struct*, files_struct*, const smb_filename* smb_fname, mode_t, SMB_DEV_T)
{
    DEBUG(1, ("orvane: refusing a client's special file %s\n", smb_fname->base_name));
    errno = EACCES;
    return -1;
}

}  // namespace orvane::vfs
