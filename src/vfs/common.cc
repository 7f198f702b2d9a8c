// Helpers shared by the wrappers: connection and handle state, share-relative
// names, giving root back.
#include <cstring>

#include "vfs/module.h"

namespace orvane::vfs {

// One count for the whole process: connect_user() passes its address to the library's connect
// processing, and a disconnect or a failed connect of the next module takes one off.
int connected_users = 0;

// The way wrappers reach their state. It sets the state up again when the request comes from
// another session, and on null errno is already EACCES, so callers can just return their failure
// value.
Connection* connection(vfs_handle_struct* handle, const char* caller)
{
    Connection* c = handle != nullptr ? static_cast<Connection*>(handle->data) : nullptr;
    if (c == nullptr) {
        OV_VFS_LOG(0, ("%s() failed to get vfs_handle->data!\n", caller));
        errno = EACCES;
        return nullptr;
    }
    const auth_session_info* session = handle->conn->session_info;
    // A missing session or token also counts as different; bind_session() then fails on it.
    const bool same_session = handle->conn->vuid == c->vuid && session != nullptr &&
                              session->unix_token != nullptr && session->unix_token->uid == c->session_uid;
    if (!same_session && !bind_session(handle, *c)) {
        errno = EACCES;
        return nullptr;
    }
    // Binding a computer account that the share does not admit succeeds but leaves the state
    // refused, so its requests end here.
    if (c->refused) {
        OV_VFS_LOG(2, ("%s() refused: the session may not use this share\n", caller));
        errno = EACCES;
        return nullptr;
    }
    return c;
}

HandleState* handle_state(vfs_handle_struct* handle, const files_struct* fsp)
{
    return static_cast<HandleState*>(VFS_FETCH_FSP_EXTENSION(handle, fsp));
}

HandleState* attach_handle_state(vfs_handle_struct* handle, files_struct* fsp)
{
    if (HandleState* s = handle_state(handle, fsp))
        return s;
    HandleState* s = VFS_ADD_FSP_EXTENSION(handle, fsp, HandleState, nullptr);
    // 0 is a valid descriptor, so a new state needs -1 to say that no data open was judged.
    if (s != nullptr)
        s->data_fd = -1;
    return s;
}

// True only while the handle still has the descriptor recorded in data_fd. The test for -1
// matters: a handle without a descriptor would otherwise match a state that has recorded none.
bool judged_writer(vfs_handle_struct* handle, const files_struct* fsp)
{
    if (fsp == nullptr || is_folder(fsp))
        return false;
    const HandleState* s = handle_state(handle, fsp);
    return s != nullptr && s->data_fd != -1 && s->data_fd == fsp_get_pathref_fd(fsp);
}

void mark_modified(vfs_handle_struct* handle, files_struct* fsp)
{
    if (HandleState* s = attach_handle_state(handle, fsp))
        s->is_modified = 1;
}

namespace {

// The part of an absolute `path` below `root`: "" for the root itself, null
// when the path lies outside it.
const char* below(const char* root, const char* path)
{
    // A matching prefix is not enough; the next character decides. With root "/srv/share",
    // "/srv/share/a" gives "a", while "/srv/share2/a" gives null. The result points into `path`.
    const size_t n = std::strlen(root);
    if (std::strncmp(root, path, n) != 0)
        return nullptr;
    if (path[n] == '\0')
        return path + n;
    if (path[n] == '/')
        return path + n + 1;
    return nullptr;
}

bool is_dot(const char* s) { return s[0] == '\0' || (s[0] == '.' && s[1] == '\0'); }

}  // namespace

// Builds the share-relative name from a folder and a name: "docs" and "plan.txt" give
// "docs/plan.txt". An absolute name ignores the folder. It fails only when the joined name does
// not fit.
bool ShareName::set(const connection_struct* conn, const files_struct* dirfsp, const char* name)
{
    const char* root = conn->connectpath;
    if (name == nullptr)
        name = "";
    if (name[0] == '/') {
        // The share root itself, or a path outside the share: as given (the
        // library judges the latter an invalid path).
        const char* rest = below(root, name);
        text_ = rest != nullptr && rest[0] != '\0' ? rest : name;
        return true;
    }

    const files_struct* base = dirfsp != nullptr ? dirfsp : conn->cwd_fsp;
    const char* dir = base != nullptr && base->fsp_name != nullptr ? base->fsp_name->base_name : nullptr;
    if (dir == nullptr)
        dir = "";
    // When the folder is the share root, nothing remains after the root is cut off, and the empty
    // rest is then treated like ".".
    if (dir[0] == '/') {
        const char* rest = below(root, dir);
        if (rest != nullptr)
            dir = rest;
    }
    if (is_dot(dir)) {
        text_ = is_dot(name) ? "." : name;
        return true;
    }
    // The name means the folder itself, so "docs" and "." give "docs", not "docs/.".
    if (is_dot(name)) {
        text_ = dir;
        return true;
    }
    const size_t dir_len = std::strlen(dir);
    const size_t name_len = std::strlen(name);
    // The two ones are the slash and the closing null: "docs" and "plan.txt" need 4 + 1 + 8 + 1 =
    // 14 bytes.
    if (dir_len + 1 + name_len + 1 > kCapacity) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(buf_, dir, dir_len);
    buf_[dir_len] = '/';
    std::memcpy(buf_ + dir_len + 1, name, name_len + 1);
    text_ = buf_;
    return true;
}

// May be called again while root is held: the context is kept and not raised twice, so a single
// leave() gives it back. Here nonzero means success, unlike the library's verdicts, where 0
// allows.
bool RootHold::take() noexcept
{
    if (ctx_ == nullptr)
        ok_ = lib.raise_permissions(&ctx_) != 0;
    else
        ok_ = true;
    return ok_;
}

void RootHold::leave() noexcept
{
    if (ctx_ != nullptr) {
        // The caller still has to see the errno of the operation that ran as root, which giving
        // root back could overwrite. Clearing the context makes a second call do nothing.
        const int saved = errno;
        lib.orvane_vfs_unbecome_root(ctx_);
        ctx_ = nullptr;
        errno = saved;
    }
}

// Leaves the choice of errno to the caller: orvane_fgetxattr, for one, answers a refusal as a
// missing attribute.
bool folder_data_allowed(vfs_handle_struct* handle, Connection& c, const char* share_name, bool write)
{
    int kind = FSTYPE_FOLDER;
    if (lib.object_data_verdict(&c.pd, handle->conn->connectpath, share_name, &kind, write ? 1 : 0) == 0)
        return true;
    OV_VFS_LOG(2, ("orvane: no rights to %s the streams and extended attributes of %s\n", write ? "write" : "read",
                   share_name));
    return false;
}

bool finder_info_stream(const char* stream_name)
{
    constexpr size_t n = sizeof AFPINFO_STREAM_NAME - 1;
    // After the name only the end or a colon may follow, so the name with ":$DATA" appended
    // matches and a longer name that merely starts the same does not.
    return stream_name != nullptr && strnequal(stream_name, AFPINFO_STREAM_NAME, n) &&
           (stream_name[n] == '\0' || stream_name[n] == ':');
}

// Decides whether a wrapper may change an object's attributes. The wrapper keeps this object alive
// across its call to the next module, so that the change runs under the root context held in
// root_.
MetadataChange::MetadataChange(vfs_handle_struct* handle, const files_struct* fsp, const char* caller) noexcept
{
    Connection* c = connection(handle, caller);
    if (c == nullptr)
        return;
    if (c->computer) {
        // Tested before root is taken, since computer accounts bypass the library and no later
        // verdict would stop the change.
        if (read_only_computer(*c)) {
            DEBUG(1, ("%s denied. computeracct has been set to read only, path=%s\n", caller, fsp_str_dbg(fsp)));
            errno = EACCES;
            return;
        }
        root_.take();
        allowed_ = true;
        return;
    }
    // A file handle whose open for writing this module judged and allowed
    // changes the file's attributes as it changes its data and its times
    // (orvane_fntimes): the write verdict asked write rights on the file, as
    // the attribute verdict would.
    if (judged_writer(handle, fsp)) {
        root_.take();
        allowed_ = true;
        return;
    }
    ShareName name;
    if (fsp == nullptr || fsp->fsp_name == nullptr || !name.set(handle->conn, nullptr, fsp->fsp_name->base_name)) {
        errno = EACCES;
        return;
    }
    // The library puts its root context into root_ through slot(), so this path needs no take().
    if (lib.chattr_preprocess(handle->conn->connectpath, name.c_str(), &c->pd, root_.slot()) != 0) {
        OV_VFS_LOG(2, ("orvane:%s refused: no write rights on %s\n", caller, name.c_str()));
        errno = EACCES;
        return;
    }
    allowed_ = true;
}

}  // namespace orvane::vfs
