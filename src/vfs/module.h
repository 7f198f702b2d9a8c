// What the module's wrappers share: the per-connection state, the state kept
// per open handle, share-relative names, the switch to root around a
// next-module call, and logging that leaves errno alone.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "identity/as_user_then_root.h"
#include "vfs/library.h"
#include "vfs/samba.h"

// Samba's DEBUG with errno kept: wrappers log between a failed call and
// their return, and Samba maps the errno they return to the client's status.
#define OV_VFS_LOG(level, body)              \
    do {                                     \
        const int ov_saved_errno_ = errno;   \
        DEBUG(level, body);                  \
        errno = ov_saved_errno_;             \
    } while (0)

namespace orvane::vfs {

constexpr const char* kModuleName = "orvane_mac";

// Access bits that make a handle a writer: FILE_WRITE_DATA, FILE_APPEND_DATA,
// FILE_WRITE_EA, FILE_WRITE_ATTRIBUTES.
constexpr uint32_t kWriteAccess = 0x116;
// DELETE and FILE_DELETE_CHILD.
constexpr uint32_t kDeleteAccess = 0x10040;

// The state of one tree connect, hung on the VFS handle. `pd` is the
// library's block; the module fills the fields the library leaves to it.
struct Connection {
    ov_connection_private_data_t pd;
    bool computer;               // the session's account name ends in "$"
    bool audit;                  // "orvane:enable audit", read at connect
    const char* remote_address;  // the client's address text
    // The session the state is for. SMB1 lets several sessions of a client
    // use one tree connect, and Samba serves each request as its own
    // session's user: the state follows the session of the request.
    uint64_t vuid;
    uid_t session_uid;
    bool refused;  // the session may not use this share (a computer account)
    bool fruit_below;  // the share stacks fruit below this module
};

// The connection of a handle, set up for the session Samba serves the
// request as; null (logged, errno EACCES) when connect did not attach one,
// or when that session may not use the share.
Connection* connection(vfs_handle_struct* handle, const char* caller);

// Sets the connection's state up for the session of the current request:
// its user, whether it is a computer account, whether it may use the share.
// False (logged) when it may not.
bool bind_session(vfs_handle_struct* handle, Connection& c);

// A computer account on a share that lets computer accounts read only.
inline bool read_only_computer(const Connection& c)
{
    return c.computer && c.pd.config.allow_computeracct == 1;
}

// State kept per open handle (a Samba fsp extension, freed with the handle).
// SMB2 clients keep several files and listings open on one connection, so
// what belongs to one handle is kept with it rather than once per
// connection.
struct HandleState {
    char* listing_base;  // share-relative path of a listed directory
    int is_nav;          // the listed directory shows folders only
    int shows_nothing;   // a scan of Samba's own that the rules refuse: no entries
    int data_fd;         // descriptor of a data open for writing, -1 when none
    int is_modified;     // that open created, wrote or truncated the file
};

HandleState* handle_state(vfs_handle_struct* handle, const files_struct* fsp);
// The handle's state, attached on first use; null when out of memory.
HandleState* attach_handle_state(vfs_handle_struct* handle, files_struct* fsp);
// Whether `fsp` is a file handle whose own data open for writing the module
// judged and allowed (its descriptor is the one that open made).
bool judged_writer(vfs_handle_struct* handle, const files_struct* fsp);
// Records that a write-open handle changed its file.
void mark_modified(vfs_handle_struct* handle, files_struct* fsp);

// The path of an object relative to the share root, the form the library
// judges. Samba 4.17 names objects relative to a directory handle or to the
// current directory (which it moves while it resolves a name); this folds
// both back onto the share root. The share root given as the connect path
// itself stays absolute: the library allows the share root named that way to
// everyone, as Samba names it at tree connect.
class ShareName {
public:
    // `dirfsp` null or the connection's cwd_fsp: relative to the current
    // directory. False (errno ENAMETOOLONG) when the path does not fit.
    bool set(const connection_struct* conn, const files_struct* dirfsp, const char* name);
    const char* c_str() const { return text_; }

private:
    static constexpr size_t kCapacity = 8192;
    const char* text_ = "";
    char buf_[kCapacity];
};

// A full path the library built for a wrapper (with malloc). The wrapper
// owns it from the moment it asks for it: a library function that builds,
// hands back or frees it works through slot(), and whatever is left is
// freed when the owner goes, on every way out of the wrapper.
class FullPath {
public:
    FullPath() noexcept = default;
    explicit FullPath(char* path) noexcept : path_(path) {}
    ~FullPath() { std::free(path_); }
    FullPath(const FullPath&) = delete;
    FullPath& operator=(const FullPath&) = delete;

    char** slot() noexcept { return &path_; }
    char* get() const noexcept { return path_; }
    explicit operator bool() const noexcept { return path_ != nullptr; }

private:
    char* path_ = nullptr;
};

// Root for a next-module call, through the library's switch (the one
// switch of the file path: the library knows the thread's ids, so a switch
// is one system call and its return another). A hold takes root itself, or
// receives it from a pre-processing function that lets an operation go
// ahead (through slot()); it gives root back by leave() or at scope end, on
// the calling thread only and with errno kept. Nothing is taken when the
// thread already runs as root, so a call nested in a root section does not
// end it.
class RootHold {
public:
    RootHold() noexcept { take(); }
    // Holds nothing yet: take() takes root, or a pre-processing function
    // hands it over through slot().
    struct Later {};
    explicit RootHold(Later) noexcept {}
    ~RootHold() { leave(); }
    RootHold(const RootHold&) = delete;
    RootHold& operator=(const RootHold&) = delete;

    // Takes root unless held already; false when the switch failed.
    bool take() noexcept;
    explicit operator bool() const noexcept { return ok_; }
    // Where a pre-processing function stores the switch it hands over.
    ov_perm_ctx_t** slot() noexcept { return &ctx_; }
    void leave() noexcept;

private:
    ov_perm_ctx_t* ctx_ = nullptr;
    bool ok_ = false;
};

// A change made by a computer account, which the map plays no part for: it
// runs as root, or is refused on a share that lets computer accounts read
// only ("<what> denied. computeracct has been set to read only, <names>";
// `names` gives the text only for that line).
template <typename Names, typename Next>
int computer_change(const Connection& c, const char* what, Names names, Next next)
{
    if (read_only_computer(c)) {
        DEBUG(1, ("%s denied. computeracct has been set to read only, %s\n", what, names().c_str()));
        errno = EACCES;
        return -1;
    }
    RootHold root;
    return next();
}

// A call that reads (a status, an attribute, a pathref open), by the
// library's one rule: as the user, then as root through the module's hold.
template <typename Call>
auto as_user_then_root(Call call)
{
    return orvane::as_user_then_root<RootHold>(call);
}

// A change of the attributes, extended attributes or times of the object
// `fsp` names, judged as such (write rights on the object; a read-only
// computer account may not). When allowed, the thread runs as root until
// the scope ends; when refused, errno is EACCES and the reason is logged.
class MetadataChange {
public:
    MetadataChange(vfs_handle_struct* handle, const files_struct* fsp, const char* caller) noexcept;
    ~MetadataChange() = default;
    MetadataChange(const MetadataChange&) = delete;
    MetadataChange& operator=(const MetadataChange&) = delete;
    explicit operator bool() const noexcept { return allowed_; }

private:
    RootHold root_{RootHold::Later{}};  // handed over when allowed; computer accounts take it
    bool allowed_ = false;
};

// The errno of a refused status query. A name the listings hide answers as
// an absent one (ENOENT), so that a client cannot learn by guessing which
// hidden names exist; the share root, which the client is connected to and
// knows to exist, answers as refused (EACCES).
inline int refused_status_errno(const connection_struct* conn, const char* share_name)
{
    const bool root = std::strcmp(share_name, ".") == 0 || std::strcmp(share_name, conn->connectpath) == 0;
    return root ? EACCES : ENOENT;
}

// A folder's own data (its named streams and extended attributes) for the
// connection's user, named by its share-relative name: reading it needs Read
// on the folder, which navigation alone does not give; writing it, the
// rights of changing the folder's attributes. Finder's information of a
// folder (fruit's AFP_AfpInfo stream) is its attributes, not its data: it
// is read wherever the folder may be seen. False when refused (logged).
bool folder_data_allowed(vfs_handle_struct* handle, Connection& c, const char* share_name, bool write);
bool finder_info_stream(const char* stream_name);

// Whether `fsp` names a folder.
inline bool is_folder(const files_struct* fsp)
{
    return fsp != nullptr && (fsp->fsp_flags.is_directory ||
                              (fsp->fsp_name != nullptr && VALID_STAT(fsp->fsp_name->st) &&
                               S_ISDIR(fsp->fsp_name->st.st_ex_mode)));
}

// The process-wide count of connected users, kept for log lines.
extern int connected_users;

}  // namespace orvane::vfs
