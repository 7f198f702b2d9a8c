// The operation table and the chains of the operator's actions. See
// operation_table.h.
#include "operations/operation_table.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "orvane/lib_config.h"
#include "orvane/orvane_utils.h"
#include "orvane/processing.h"

namespace orvane::operations {
namespace {

// What the module passes for the SMB requests of smbclient's commands.
constexpr uint32_t kFileOpen = 1;         // create disposition FILE_OPEN
constexpr uint32_t kFileCreate = 2;       // FILE_CREATE
constexpr uint32_t kFileOverwriteIf = 5;  // FILE_OVERWRITE_IF
constexpr uint32_t kReadData = 0x0001;
constexpr uint32_t kWriteData = 0x0002;
constexpr uint32_t kReadAttributes = 0x0080;
constexpr uint32_t kWriteAttributes = 0x0100;
constexpr uint32_t kDelete = 0x00010000;

const std::vector<HookRow> kRows = {
    {Hook::stat_verdict, "stat_verdict", "openat (a pathref open)", "FSOP_STAT", "the object's kind (taken when unknown)",
     "none", "none"},
    {Hook::create_file, "create_file_preprocess", "create_file", "by disposition and access: FSOP_OPEN_READ, "
     "FSOP_OPEN_WRITE, FSOP_CREATE or FSOP_DELETE", "whether the file exists", "a created file's create event",
     "none"},
    {Hook::create_dir, "create_dir_preprocess", "create_file (directory option)", "FSOP_OPEN_READ, FSOP_MKDIR when it "
     "may create, FSOP_DELETE with delete access", "whether the folder exists", "a created folder's create event",
     "none"},
    {Hook::open, "open_preprocess", "openat (a data open)", "by open flags: FSOP_OPEN_READ, FSOP_OPEN_WRITE, "
     "FSOP_CREATE; FSOP_DELETE for a folder opened with delete access", "the object's status",
     "a written file's modify event at close, the modifying-user mark", "a read of a file (when auditing)"},
    {Hook::fdopendir, "fdopendir_preprocess", "fdopendir", "FSOP_OPENDIR", "none",
     "none", "none"},
    {Hook::mkdir, "mkdir_preprocess", "mkdirat", "FSOP_MKDIR", "none", "the folder's create event, the "
     "modifying-user mark", "none"},
    {Hook::lstat, "lstat_preprocess", "fstatat (no follow)", "FSOP_STAT", "none", "none", "none"},
    {Hook::rmdir, "rmdir_preprocess", "unlinkat (a folder)", "FSOP_DELETE", "fixed folders, names that may not go",
     "the folder's delete event", "none"},
    {Hook::unlink, "unlink_preprocess", "unlinkat (a file)", "FSOP_DELETE", "names that may not go",
     "the file's delete event", "none"},
    {Hook::rename, "rename_preprocess", "renameat", "FSOP_DELETE on the old name, FSOP_CREATE on the new one",
     "the kind of both names, fixed folders, folders with entries of their own", "the rename event, the "
     "modifying-user mark", "none"},
    {Hook::chattr, "chattr_preprocess", "fsetxattr, fremovexattr, fntimes, fchmod (a handle not opened to write "
     "data); unlinkat (a stream)", "FSOP_CHMOD", "none", "a file's new times: its modify event", "none"},
    {Hook::object_data, "object_data_verdict", "create_file and openat (a named stream)", "reading: FSOP_OPEN_READ "
     "(of a name inside a folder, for a folder's); writing: FSOP_CHMOD", "the object's kind (taken when unknown)",
     "none", "none"},
    {Hook::link, "link_preprocess", "linkat", "FSOP_OPEN_WRITE on the file, FSOP_CREATE on the new name",
     "the file's kind (a file only)", "the new name's create event", "none"},
};

// Finder's information of an object (fruit's AFP_AfpInfo stream): its
// attributes, read wherever the object may be seen.
bool finder_info(const std::string& stream)
{
    constexpr std::string_view kName = "AFP_AfpInfo";
    return stream.size() >= kName.size() && strncasecmp(stream.c_str(), kName.data(), kName.size()) == 0 &&
           (stream.size() == kName.size() || stream[kName.size()] == ':');
}

std::string parent_of(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

Step lookup(const std::string& path, OnRefusal on_refusal)
{
    Step s{Hook::stat_verdict, path};
    s.on_refusal = on_refusal;
    return s;
}

// Samba's lookup of a path: the folder it is in, straight away, then the
// name itself.
void look_up(std::vector<Step>& out, const std::string& path, bool creates)
{
    out.push_back(lookup(parent_of(path), OnRefusal::walk_folders));
    out.push_back(lookup(path, creates ? OnRefusal::answers_absent : OnRefusal::decides));
}

// A name Samba cannot find is looked for once more in its folder without
// regard to case: the folder's open and listing.
void scan_folder_of(std::vector<Step>& out, const std::string& path)
{
    const std::string parent = parent_of(path);
    Step open{Hook::open, parent};
    open.open_flags = O_RDONLY | O_DIRECTORY;
    out.push_back(open);
    Step list{Hook::fdopendir, parent};
    list.on_refusal = OnRefusal::goes_on;
    out.push_back(list);
}

// The end of a rename or a link: the new name looked up (its folder
// scanned for it when it is absent), then the operation itself.
void onto_new_name(std::vector<Step>& out, Hook hook, const std::string& path, const std::string& target,
                   const Facts& facts)
{
    look_up(out, target, true);
    if (!facts.target_exists)
        scan_folder_of(out, target);
    Step step{hook, path};
    step.target = target;
    out.push_back(step);
}

Step create_file(const std::string& path, uint32_t access, uint32_t disposition)
{
    Step s{Hook::create_file, path};
    s.access_mask = access;
    s.disposition = disposition;
    return s;
}

Step open_step(const std::string& path, int flags, bool delete_access = false)
{
    Step s{Hook::open, path};
    s.open_flags = flags;
    s.delete_access = delete_access;
    return s;
}

void give_back(ov_perm_ctx_t*& ctx)
{
    if (ctx != nullptr)
        orvane_vfs_unbecome_root(ctx);
    ctx = nullptr;
}

// A full path as the module builds one for a call, freed on every way out.
struct OwnedPath {
    char* p;
    ~OwnedPath() { std::free(p); }
};

}  // namespace

const std::vector<HookRow>& rows() { return kRows; }

const HookRow& row(Hook hook)
{
    for (const HookRow& r : kRows)
        if (r.hook == hook)
            return r;
    return kRows.front();  // every hook has a row
}

std::optional<Action> parse_action(std::string_view name)
{
    for (Action a : {Action::list, Action::read, Action::write, Action::create, Action::mkdir, Action::del,
                     Action::rename, Action::stat, Action::setattr, Action::link})
        if (name == action_name(a))
            return a;
    return std::nullopt;
}

const char* action_name(Action action)
{
    switch (action) {
    case Action::list: return "list";
    case Action::read: return "read";
    case Action::write: return "write";
    case Action::create: return "create";
    case Action::mkdir: return "mkdir";
    case Action::del: return "delete";
    case Action::rename: return "rename";
    case Action::stat: return "stat";
    case Action::setattr: return "setattr";
    case Action::link: return "link";
    }
    return "";
}

bool takes_target(Action action) { return action == Action::rename || action == Action::link; }

bool takes_stream(Action action) { return action == Action::read || action == Action::write; }

bool needs_object(Action action)
{
    return action != Action::write && action != Action::create && action != Action::mkdir;
}

StreamName split_stream(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const size_t colon = path.find(':', slash == std::string::npos ? 0 : slash + 1);
    if (colon == std::string::npos)
        return {path, ""};
    std::string stream = path.substr(colon + 1);
    constexpr std::string_view kData = ":$DATA";
    const size_t tail = stream.size() >= kData.size() ? stream.size() - kData.size() : 0;
    if (stream.size() >= kData.size() && strcasecmp(stream.c_str() + tail, kData.data()) == 0)
        stream.resize(tail);
    return {path.substr(0, colon), stream};
}

std::vector<Step> folder_walk(const std::string& folder)
{
    std::vector<Step> out;
    if (folder == ".")
        return out;
    for (size_t slash = folder.find('/'); slash != std::string::npos; slash = folder.find('/', slash + 1))
        out.push_back(lookup(folder.substr(0, slash), OnRefusal::decides));
    out.push_back(lookup(folder, OnRefusal::decides));
    return out;
}

namespace {

// A named stream is judged as its object, by the object's name. A folder's
// streams are the folder's own data, judged as such (Finder's information
// aside: it is read as the folder's attributes); the first stream of a file
// has its file's kind taken before the file's open is judged.
void stream_calls(std::vector<Step>& out, Action action, const std::string& object, const std::string& stream,
                  const Facts& facts)
{
    const bool write = action == Action::write;
    if (facts.folder) {
        if (!write && finder_info(stream)) {
            out.push_back(create_file(object, kReadData, kFileOpen));
            return;
        }
        Step data{Hook::object_data, object};
        data.write = write;
        out.push_back(data);
        return;
    }
    if (!write) {
        out.push_back(create_file(object, kReadData, kFileOpen));
        out.push_back(open_step(object, O_RDONLY));
        return;
    }
    if (!facts.stream_exists) {
        Step data{Hook::object_data, object};
        data.write = true;
        out.push_back(data);
    }
    out.push_back(create_file(object, kReadData | kWriteData, kFileOverwriteIf));
    out.push_back(open_step(object, facts.stream_exists ? O_RDWR : O_RDWR | O_CREAT));
}

}  // namespace

std::vector<Step> chain(Action action, const std::string& given, const std::string& target, const Facts& facts)
{
    const auto [path, stream] = split_stream(given);
    // Each request looks the share root up first; refused, the root is
    // still the place names are looked up from.
    std::vector<Step> out = {lookup(".", path == "." ? OnRefusal::decides : OnRefusal::goes_on)};
    if (path != ".") {
        if (!facts.missing_folder.empty()) {
            // The folder looked up straight away is not there: Samba looks
            // each folder up from the top, scans the folder that should hold
            // the missing one for its name in any case, and gives up.
            out.push_back(lookup(parent_of(path), OnRefusal::walk_folders));
            const std::vector<Step> walk = folder_walk(facts.missing_folder);
            out.insert(out.end(), walk.begin(), walk.end());
            scan_folder_of(out, facts.missing_folder);
            return out;
        }
        const bool creates = !needs_object(action);
        look_up(out, path, creates);
        if (!facts.exists) {
            // A name Samba does not find: its folder is scanned for it, and
            // only a create goes on.
            scan_folder_of(out, path);
            if (!creates)
                return out;
        }
    }
    if (!stream.empty() && takes_stream(action)) {
        stream_calls(out, action, path, stream, facts);
        return out;
    }
    switch (action) {
    case Action::stat:
        // smbclient's allinfo opens the object for its attributes.
        out.push_back(create_file(path, kReadAttributes, kFileOpen));
        out.push_back(open_step(path, O_RDONLY));
        break;
    case Action::list: {
        Step open_dir{Hook::create_dir, path};
        open_dir.disposition = kFileOpen;
        out.push_back(open_dir);
        out.push_back(open_step(path, O_RDONLY | O_DIRECTORY));
        out.push_back(Step{Hook::fdopendir, path});
        break;
    }
    case Action::read:
        out.push_back(create_file(path, kReadData, kFileOpen));
        out.push_back(open_step(path, O_RDONLY));
        break;
    case Action::write:
        out.push_back(create_file(path, kReadData | kWriteData, kFileOverwriteIf));
        out.push_back(open_step(path, facts.exists ? O_RDWR : O_RDWR | O_CREAT));
        break;
    case Action::create:
        out.push_back(create_file(path, kReadData | kWriteData, kFileCreate));
        out.push_back(open_step(path, O_RDWR | O_CREAT | O_EXCL));
        break;
    case Action::mkdir: {
        Step make{Hook::create_dir, path};
        make.disposition = kFileCreate;
        out.push_back(make);
        out.push_back(Step{Hook::mkdir, path});
        break;
    }
    case Action::del:
        if (facts.folder) {
            Step open_dir{Hook::create_dir, path};
            open_dir.disposition = kFileOpen;
            open_dir.delete_access = true;
            out.push_back(open_dir);
            out.push_back(open_step(path, O_RDONLY | O_DIRECTORY, true));
            // Samba lists the folder to see that it is empty.
            Step empty{Hook::fdopendir, path};
            empty.delete_access = true;
            empty.on_refusal = OnRefusal::goes_on;
            out.push_back(empty);
            out.push_back(Step{Hook::lstat, path});
            out.push_back(Step{Hook::rmdir, path});
        } else {
            out.push_back(create_file(path, kDelete, kFileOpen));
            out.push_back(Step{Hook::unlink, path});
        }
        break;
    case Action::rename: {
        // smbclient opens the old name without the directory option, a
        // folder too, and Samba then opens the folder with delete access.
        out.push_back(create_file(path, kDelete, kFileOpen));
        if (facts.folder)
            out.push_back(open_step(path, O_RDONLY | O_DIRECTORY, true));
        onto_new_name(out, Hook::rename, path, target, facts);
        break;
    }
    case Action::setattr:
        // smbclient's setmode and utimes open the object for its
        // attributes (a folder too, without the directory option); Samba
        // sets them through that handle, which was not opened to write data.
        out.push_back(create_file(path, kWriteAttributes, kFileOpen));
        out.push_back(Step{Hook::chattr, path});
        break;
    case Action::link: {
        // SMB2's link: the file is opened for its attributes, the new name
        // looked up (and its folder scanned), then the link is made. SMB1's
        // makes the same calls without the open.
        out.push_back(create_file(path, kWriteAttributes, kFileOpen));
        onto_new_name(out, Hook::link, path, target, facts);
        break;
    }
    }
    return out;
}

int run(const Step& step, const std::string& share_root, ov_connection_private_data_t* pd)
{
    const char* share = share_root.c_str();
    const char* name = step.path.c_str();
    ov_perm_ctx_t* ctx = nullptr;
    int rc = -1;
    switch (step.hook) {
    case Hook::stat_verdict:
        return stat_verdict(pd, name, share, 0);
    case Hook::create_file: {
        int exists = 0;
        OwnedPath fp{get_full_path(share, name)};
        const int write = (step.access_mask & kWriteData) != 0 ? 1 : 0;
        rc = create_file_preprocess(write, &fp.p, name, name, &ctx, &exists, step.access_mask, step.disposition, 0,
                                    share, pd);
        break;
    }
    case Hook::create_dir: {
        OwnedPath fp{get_full_path(share, name)};
        const int may_create = step.disposition == kFileCreate ? 1 : 0;
        rc = create_dir_preprocess(step.delete_access ? static_cast<int>(kDelete) : 0, name, &fp.p, may_create, share,
                                   pd, &ctx);
        break;
    }
    case Hook::open: {
        e_open_mode_t mode = mode2orvanemode(step.open_flags);
        e_fsop_type_t fsop = FSOP_INVAL;
        int created = 0;
        struct stat st {};
        OwnedPath fp{get_full_path(share, name)};
        rc = open_preprocess(share, name, &mode, &fsop, &fp.p, &created, step.delete_access ? 1 : 0, pd, &st, "", &ctx,
                             0);
        break;
    }
    case Hook::fdopendir: {
        int nav = 0;
        rc = fdopendir_preprocess(share, name, step.delete_access ? static_cast<int>(kDelete) : 0, pd, &nav, &ctx);
        break;
    }
    case Hook::mkdir: {
        OwnedPath fp{get_full_path(share, name)};
        rc = mkdir_preprocess(share, name, &fp.p, pd, &ctx);
        break;
    }
    case Hook::lstat:
        rc = lstat_preprocess(share, name, &ctx, pd);
        break;
    case Hook::rmdir: {
        OwnedPath fp{nullptr};
        rc = rmdir_preprocess(&fp.p, share, name, pd, &ctx);
        break;
    }
    case Hook::unlink: {
        OwnedPath fp{nullptr};
        rc = unlink_preprocess(share, name, &fp.p, pd, &ctx);
        break;
    }
    case Hook::rename: {
        int isdir = 0, nav = 0;
        OwnedPath old_fp{nullptr}, new_fp{nullptr};
        rc = rename_preprocess(name, step.target.c_str(), share, &ctx, &isdir, pd, &nav, &old_fp.p, &new_fp.p);
        break;
    }
    case Hook::chattr:
        rc = chattr_preprocess(share, name, pd, &ctx);
        break;
    case Hook::object_data: {
        int kind = 0;  // taken by the verdict, as the module's create leaves it
        return object_data_verdict(pd, share, name, &kind, step.write ? 1 : 0);
    }
    case Hook::link: {
        OwnedPath new_fp{nullptr};
        rc = link_preprocess(share, name, step.target.c_str(), &new_fp.p, pd, &ctx);
        break;
    }
    }
    const int err = errno;
    give_back(ctx);
    errno = err;
    return rc;
}

std::string describe(const Step& step)
{
    std::string text = row(step.hook).function;
    switch (step.hook) {
    case Hook::create_dir:
        if (step.disposition == kFileCreate)
            text += " (create)";
        else if (step.delete_access)
            text += " (delete)";
        break;
    case Hook::open:
        if (step.delete_access)
            text += " (delete)";
        else if ((step.open_flags & O_DIRECTORY) != 0)
            text += " (folder)";
        else if ((step.open_flags & O_ACCMODE) != O_RDONLY)
            text += (step.open_flags & O_CREAT) != 0 ? " (create)" : " (write)";
        break;
    case Hook::create_file:
        text += step.access_mask == kDelete ? " (delete)" : (step.access_mask & kWriteData) != 0 ? " (write)" : "";
        break;
    case Hook::object_data:
        text += step.write ? " (write)" : " (read)";
        break;
    default:
        break;
    }
    return text;
}

}  // namespace orvane::operations
