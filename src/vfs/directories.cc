// Directory wrappers: opening a listing, filtering its entries, mkdir and
// chdir.
//
// A listing is judged when Samba opens the directory stream (fdopendir): the
// user must be allowed to open the folder, and the library says whether the
// folder is navigation-only for them. The answer is kept with the directory
// handle, so that every listing the client has open is filtered by its own
// folder. Each entry is then shown or hidden: files of a navigation-only
// folder are hidden, files of other folders are shown, folders are shown
// when the user may see them (a cached status verdict).
#include <fcntl.h>

#include <cstring>

#include "vfs/module.h"
#include "vfs/ops.h"

namespace orvane::vfs {
namespace {

// Entries tested by the listing filter in this process, for log lines.
unsigned long rd_cnt = 0;

bool is_dot_entry(const char* name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// The file-type bits of an entry: from its status when the next module gave
// one, else from the directory entry's own type, else (a file system that
// does not record types) from a status taken here as root.
mode_t entry_type(vfs_handle_struct* handle, files_struct* dirfsp, const dirent* entry, const SMB_STRUCT_STAT* sbuf)
{
    if (sbuf != nullptr && VALID_STAT(*sbuf))
        return sbuf->st_ex_mode & S_IFMT;
    if (entry->d_type != DT_UNKNOWN)
        return DTTOIF(entry->d_type);
    if (dirfsp == nullptr)
        return 0;
    smb_filename name{};
    name.base_name = const_cast<char*>(entry->d_name);
    SMB_STRUCT_STAT st;
    ZERO_STRUCT(st);
    const int saved = errno;
    RootHold root;
    const int ret = SMB_VFS_NEXT_FSTATAT(handle, dirfsp, &name, &st, AT_SYMLINK_NOFOLLOW);
    root.leave();
    errno = saved;
    return ret == 0 ? (st.st_ex_mode & S_IFMT) : 0;
}

// Joins `base` and `name` into `buf` as "base/name"; `base_len` counts the
// base with its separator. False when the path does not fit.
bool join_path(char* buf, size_t size, const char* base, size_t base_len, const char* name)
{
    const size_t name_len = std::strlen(name);
    if (base_len + name_len + 1 > size)
        return false;
    std::memcpy(buf, base, base_len - 1);
    buf[base_len - 1] = '/';
    std::memcpy(buf + base_len, name, name_len + 1);
    return true;
}

// Samba 4.17 does not free the internal directory handle of one of its own
// scans (a name looked up without regard to case, a folder checked for
// emptiness before its deletion) when the listing cannot be opened, and a
// worker whose tree connect ends with such a handle left panics
// ("!fsp->fsp_flags.is_dirfsp"), losing the audit records it held. A scan
// the rules refuse therefore gets a listing with no entries: the name looked
// for answers as absent, the folder as empty (its removal is still refused
// or fails on its own if it is not). A client's own listing is refused.
DIR* refused_listing(vfs_handle_struct* handle, files_struct* fsp, const char* mask, uint32_t attributes)
{
    if (!fsp->fsp_flags.is_dirfsp) {
        errno = EACCES;
        return nullptr;
    }
    DIR* dir;
    {
        RootHold root;
        dir = SMB_VFS_NEXT_FDOPENDIR(handle, fsp, mask, attributes);
    }
    if (dir == nullptr)
        return nullptr;
    HandleState* s = attach_handle_state(handle, fsp);
    if (s != nullptr) {
        TALLOC_FREE(s->listing_base);
        s->shows_nothing = 1;
    }
    DEBUG(5, ("%s: Samba's own scan of %s shows nothing to this user\n", __func__, fsp_str_dbg(fsp)));
    return dir;
}

}  // namespace

DIR* orvane_fdopendir(vfs_handle_struct* handle, files_struct* fsp, const char* mask, uint32_t attributes)
{
    Connection* c = connection(handle, __func__);
    if (c == nullptr)
        return refused_listing(handle, fsp, mask, attributes);
    if (c->computer) {
        RootHold root;
        return SMB_VFS_NEXT_FDOPENDIR(handle, fsp, mask, attributes);
    }
    if (fsp->fsp_name == nullptr || fsp->fsp_name->base_name == nullptr) {
        DEBUG(0, ("orvane:%s fsp->fsp_name->base_name is NULL cannot continue\n", __func__));
        errno = EINVAL;
        return nullptr;
    }
    ShareName name;
    if (!name.set(handle->conn, nullptr, fsp->fsp_name->base_name))
        return nullptr;

    int is_nav = 0;
    RootHold handed{RootHold::Later{}};
    if (lib.fdopendir_preprocess(handle->conn->connectpath, name.c_str(), fsp->access_mask & kDeleteAccess, &c->pd,
                                 &is_nav, handed.slot()) != 0) {
        OV_VFS_LOG(2, ("orvane:%s refused listing of %s: %s\n", __func__, name.c_str(), strerror(errno)));
        return refused_listing(handle, fsp, mask, attributes);
    }
    DIR* dir = SMB_VFS_NEXT_FDOPENDIR(handle, fsp, mask, attributes);
    handed.leave();
    if (dir == nullptr)
        return nullptr;

    // Without its base the listing shows nothing (readdir ends at once);
    // the stream itself now belongs to Samba and must not be closed here.
    // Samba names the share root by the connect path when it resolves the
    // first component of a path (its case-insensitive scan of the root):
    // the entries are judged relative to the root all the same.
    const char* base = std::strcmp(name.c_str(), handle->conn->connectpath) == 0 ? "." : name.c_str();
    HandleState* s = attach_handle_state(handle, fsp);
    if (s != nullptr) {
        TALLOC_FREE(s->listing_base);
        s->listing_base = talloc_strdup(VFS_MEMCTX_FSP_EXTENSION(handle, fsp), base);
        s->is_nav = is_nav;
        s->shows_nothing = 0;
    }
    if (s == nullptr || s->listing_base == nullptr)
        DEBUG(0, ("%s: cannot allocate for modify struct so event optimization may not work\n", __func__));
    if (c->pd.pmodify != nullptr)
        c->pd.pmodify->is_nav_cache = is_nav;
    return dir;
}

struct dirent* orvane_readdir(vfs_handle_struct* handle, files_struct* dirfsp, DIR* dirp, SMB_STRUCT_STAT* sbuf)
{
    if (dirp == nullptr || handle == nullptr)
        return nullptr;
    Connection* c = connection(handle, __func__);
    if (c == nullptr)
        return nullptr;
    if (c->computer) {
        RootHold root;
        return SMB_VFS_NEXT_READDIR(handle, dirfsp, dirp, sbuf);
    }
    // The connection's record carries this listing's base and navigation
    // flag for the library's call only; it never owns them.
    const HandleState* s = dirfsp != nullptr ? handle_state(handle, dirfsp) : nullptr;
    if (s != nullptr && s->shows_nothing)
        return nullptr;
    modify_file_evt_s_t* record = c->pd.pmodify;
    if (record != nullptr) {
        record->path = s != nullptr ? s->listing_base : nullptr;
        record->is_nav_cache = s != nullptr ? s->is_nav : 0;
    }
    modify_file_evt_s_t* pmodify = nullptr;
    char* base = nullptr;
    const int prepared = lib.readdir_preprocess(&pmodify, &base, &c->pd);
    if (record != nullptr)
        record->path = nullptr;
    if (prepared != 0 || s == nullptr) {
        DEBUG(0, ("orvane:%s failed to perform preprocessing actions\n", __func__));
        return nullptr;
    }

    char full_path[8192];
    size_t base_len = 0;  // with the separator, once known
    for (;;) {
        // Reading the next name consults no permission on an open stream,
        // so it runs as the user, and without a caller's status buffer none
        // is asked for (Samba's name lookups scan whole folders that way).
        // A status the user may not take comes back marked invalid, and
        // Samba then takes it itself through the module, as root; the
        // entry's type comes from the entry in that case.
        struct dirent* entry = SMB_VFS_NEXT_READDIR(handle, dirfsp, dirp, sbuf);
        if (entry == nullptr)
            return nullptr;
        // Samba supplies "." and ".." itself and skips the ones it reads.
        if (is_dot_entry(entry->d_name))
            return entry;
        if (base_len == 0)
            base_len = std::strlen(base) + 1;
        const mode_t type = entry_type(handle, dirfsp, entry, sbuf);
        if ((type & 0x8000) != 0) {
            if (s->is_nav == 0) {
                DEBUG(10, ("Skipping permission check for a file %s\n", entry->d_name));
                // A listing that asks for the entries' status opens each of
                // them next, and that open is judged by the stat verdict. A
                // regular file's kind is known here, so its verdict is made
                // now without taking its status again; the open finds it
                // cached. A name scan (no status asked) opens none of them.
                if (sbuf != nullptr && S_ISREG(type) &&
                    join_path(full_path, sizeof full_path, base, base_len, entry->d_name))
                    lib.check_perms(handle->conn->connectpath, full_path, FSOP_STAT, &c->pd, FSTYPE_FILE);
                return entry;
            }
            DEBUG(10, ("NAV only dir %s, hiding %s\n", base, entry->d_name));
            continue;
        }
        int allowed = OVPERMS_NO_PERM;
        if (S_ISDIR(type)) {
            // A folder's kind is known from the listing: its verdict is made
            // without taking its status again (one system call per listed
            // folder). A path too long for the buffer is refused.
            if (join_path(full_path, sizeof full_path, base, base_len, entry->d_name))
                allowed = lib.check_perms(handle->conn->connectpath, full_path, FSOP_STAT, &c->pd, FSTYPE_FOLDER);
            else
                DEBUG(1, ("orvane:%s entry %s/%s does not fit in %zu bytes; hidden\n", __func__, base, entry->d_name,
                          sizeof full_path));
        } else {
            // The library clears the whole buffer it is given before it
            // joins the path: it is given only the bytes the path needs (a
            // path too long for the buffer gets the whole of it, and is
            // refused).
            const size_t needed = base_len + std::strlen(entry->d_name) + 1;
            lib.readir_postprocess(&allowed, entry->d_name, base, full_path,
                                   needed < sizeof full_path ? needed : sizeof full_path,
                                   handle->conn->connectpath, &c->pd);
        }
        ++rd_cnt;
        if (allowed == OVPERMS_HAS_PERMS)
            return entry;
        DEBUG(10, ("%s: hiding %s/%s (verdict %d, %lu tested)\n", __func__, base, entry->d_name, allowed, rd_cnt));
    }
}

void orvane_seekdir(vfs_handle_struct* handle, DIR* dirp, long offset)
{
    DEBUG(10, ("%s\n", __func__));
    SMB_VFS_NEXT_SEEKDIR(handle, dirp, offset);
}

long orvane_telldir(vfs_handle_struct* handle, DIR* dirp)
{
    DEBUG(10, ("%s\n", __func__));
    return SMB_VFS_NEXT_TELLDIR(handle, dirp);
}

void orvane_rewinddir(vfs_handle_struct* handle, DIR* dirp)
{
    DEBUG(10, ("%s\n", __func__));
    SMB_VFS_NEXT_REWINDDIR(handle, dirp);
}

int orvane_closedir(vfs_handle_struct* handle, DIR* dirp)
{
    DEBUG(10, ("%s\n", __func__));
    return SMB_VFS_NEXT_CLOSEDIR(handle, dirp);
}

int orvane_mkdirat(vfs_handle_struct* handle, files_struct* dirfsp, const smb_filename* smb_fname, mode_t mode)
{
    Connection* c = connection(handle, __func__);
    if (c == nullptr)
        return -1;
    if (c->computer)
        return computer_change(*c, "mkdir", [&] { return std::string("path=") + smb_fname->base_name; },
                               [&] { return SMB_VFS_NEXT_MKDIRAT(handle, dirfsp, smb_fname, mode); });
    ShareName name;
    if (!name.set(handle->conn, dirfsp, smb_fname->base_name))
        return -1;
    FullPath full_path;
    RootHold handed{RootHold::Later{}};
    if (lib.mkdir_preprocess(handle->conn->connectpath, name.c_str(), full_path.slot(), &c->pd, handed.slot()) != 0) {
        OV_VFS_LOG(2, ("orvane:%s failed to perform preprocessing actions, path=%s: %s\n", __func__, name.c_str(),
                       strerror(errno)));
        return -1;
    }
    const int ret = SMB_VFS_NEXT_MKDIRAT(handle, dirfsp, smb_fname, mode);
    handed.leave();
    if (ret != 0) {
        OV_VFS_LOG(2, ("(%s:%d) Failed event, full_path=%s\n", __func__, __LINE__, full_path.get()));
        return ret;
    }
    lib.mkdir_postprocess(&c->pd, full_path.slot());
    return ret;
}

int orvane_chdir(vfs_handle_struct* handle, const smb_filename* smb_fname)
{
    Connection* c = connection(handle, __func__);
    if (c == nullptr)
        return -1;
    if (c->computer) {
        RootHold root;
        return SMB_VFS_NEXT_CHDIR(handle, smb_fname);
    }
    ShareName name;
    if (!name.set(handle->conn, nullptr, smb_fname->base_name))
        return -1;
    RootHold handed{RootHold::Later{}};
    if (lib.chdir_preprocess(name.c_str(), handle->conn->connectpath, &c->pd, handed.slot()) != 0) {
        OV_VFS_LOG(2, ("orvane:%s failed to perform preprocessing actions, path=%s\n", __func__, name.c_str()));
        return -1;
    }
    const int ret = SMB_VFS_NEXT_CHDIR(handle, smb_fname);
    handed.leave();
    return ret;
}

}  // namespace orvane::vfs
