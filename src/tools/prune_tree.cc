// The walk, the cleanup list and the removal over descriptors. See
// prune_tree.h.
//
// The removal keeps its own stack of open folders instead of recursing, so a
// tree of any depth ends in a clean failure (no descriptor left) rather than
// a crash that would leave the sync service paused.
#include "tools/prune_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "common/unique_fd.h"

namespace orvane::prune {
namespace {

// Finds the folders the selection gives up and deletes them in separate steps: deselected() walks
// the tree, cleanup_list() narrows the walk's paths to the two areas, and remove() deletes one
// entry. The steps share no state but the start folder's descriptor. Each path is resolved again
// from that descriptor, so an entry that has vanished since the walk is met as missing at its
// removal. The walk and the removal both read folders through list_folder(), and errors leave as
// Failure.
struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
};

// O_NOFOLLOW makes the open fail when the name is a link, and O_DIRECTORY refuses anything else
// that is not a folder.
constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The error number is an argument, so a caller that has to clean up first can save errno
// beforehand, as list_folder() does.
[[noreturn]] void fail(const std::string& what, const std::string& path, int error)
{
    throw Failure(what + " \"" + path + "\": " + std::strerror(error));
}

bool hidden(std::string_view name) { return !name.empty() && name.front() == '.'; }

// `other` covers plain files, sockets, devices and the like: the walk passes over them, the
// removal unlinks them just as it does links.
enum class Kind { folder, link, other };

struct Entry {
    std::string name;
    Kind kind;
};

// Takes the type readdir() reports and asks the file system only for DT_UNKNOWN, which some file
// systems give. The entry itself is looked at, so a link to a folder comes out as Kind::link.
Kind kind_of(int dir_fd, const char* name, unsigned char type)
{
    switch (type) {
    case DT_DIR: return Kind::folder;
    case DT_LNK: return Kind::link;
    case DT_UNKNOWN: break;
    default: return Kind::other;
    }
    struct stat st;
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return Kind::other;  // gone meanwhile: nothing to list
    return S_ISDIR(st.st_mode) ? Kind::folder : S_ISLNK(st.st_mode) ? Kind::link : Kind::other;
}

// The entries of the open folder `fd` ("." and ".." left out), in the order
// the file system lists them. `shown` names the folder in messages.
std::vector<Entry> list_folder(int fd, const std::string& shown)
{
    // fdopendir() takes over its descriptor and closedir() closes it, so it gets a duplicate; the
    // caller's `fd` stays open for the openat() calls that follow.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        fail("Cannot read the folder", shown, errno);
    std::unique_ptr<DIR, CloseDir> dir(::fdopendir(copy));
    if (!dir) {
        // close() may change errno, so the reason is saved first. A failed fdopendir() leaves the
        // duplicate to us to close.
        const int error = errno;
        ::close(copy);
        fail("Cannot read the folder", shown, error);
    }
    ::rewinddir(dir.get());  // the copy shares the descriptor's position
    std::vector<Entry> entries;
    for (;;) {
        // readdir() returns null at the end and on an error alike; only errno, cleared before the
        // call, tells the two apart.
        errno = 0;
        const dirent* d = ::readdir(dir.get());
        if (d == nullptr) {
            if (errno != 0)
                fail("Cannot read the folder", shown, errno);
            return entries;
        }
        const std::string_view name = d->d_name;
        if (name == "." || name == "..")
            continue;
        entries.push_back({std::string(name), kind_of(fd, d->d_name, d->d_type)});
    }
}

// A link whose target is a folder (looked at, never entered).
bool links_to_folder(int dir_fd, const std::string& name)
{
    struct stat st;
    // Flags of 0 follow the link. A dangling link fails here and so does not count as a folder.
    return ::fstatat(dir_fd, name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
}

// Handles one level completely before entering any subfolder, so siblings precede what lies
// deeper. `path` is empty for the start folder, which makes its children "/Shared" and not
// "//Shared".
void walk(int fd, const std::string& path, const Selection& selection, std::vector<std::string>& out)
{
    std::vector<std::string> enter;
    for (const Entry& entry : list_folder(fd, path.empty() ? "/" : path)) {
        if (hidden(entry.name))
            continue;
        if (entry.kind == Kind::other || (entry.kind == Kind::link && !links_to_folder(fd, entry.name)))
            continue;
        std::string child = path + "/" + entry.name;
        switch (selection.match(child)) {
        case Match::selected: break;
        case Match::leads_to:
            // A link on the way to a selected folder is kept but not entered.
            if (entry.kind == Kind::folder)
                enter.push_back(entry.name);
            break;
        // Listed without being entered: its removal takes everything below with it.
        case Match::deselected: out.push_back(std::move(child)); break;
        }
    }
    for (const std::string& name : enter) {
        const std::string child = path + "/" + name;
        // Any failure to open a kept folder ends the walk, even if it merely vanished since the
        // listing; a partial list is not returned.
        const UniqueFd child_fd(::openat(fd, name.c_str(), kOpenFolder));
        if (child_fd.get() < 0)
            fail("Cannot read the folder", child, errno);
        walk(child_fd.get(), child, selection, out);
    }
}

bool is_area(std::string_view path) { return path == "/Shared" || path == "/Private"; }

bool inside_an_area(std::string_view path)
{
    // The closing slash matters: neither "/SharedOld/A" nor "/Shared" itself is inside an area.
    return path.rfind("/Shared/", 0) == 0 || path.rfind("/Private/", 0) == 0;
}

// The components of a listed entry; empty when it has none or one is "."
// or "..", which no listed entry can have.
std::vector<std::string> components(std::string_view entry)
{
    std::vector<std::string> parts;
    while (!entry.empty()) {
        const size_t slash = entry.find('/');
        const std::string_view part = entry.substr(0, slash);
        entry.remove_prefix(slash == std::string_view::npos ? entry.size() : slash + 1);
        // Repeated, leading and trailing slashes give empty parts, which are dropped:
        // "/Shared//B/" becomes "Shared" and "B".
        if (part.empty())
            continue;
        if (part == "." || part == "..")
            return {};
        parts.emplace_back(part);
    }
    return parts;
}

// An open folder being emptied: its descriptor, its name in its parent,
// and the entries still to remove.
struct Frame {
    UniqueFd fd;
    std::string name;
    std::string shown;
    std::vector<Entry> entries;
    // Advanced before the entry is dealt with, so that coming back from a subfolder carries on
    // with the next sibling.
    size_t next = 0;
};

// Removes one listed folder depth first. `entry_` is its listed path, which failures name and
// which tells the top folder from things below it.
class FolderRemover {
public:
    FolderRemover(std::string entry, std::atomic<bool>& removed_anything)
        : entry_(std::move(entry)), removed_anything_(removed_anything)
    {
    }

    // Removes the folder `name` inside `parent_fd` and everything below it.
    void run(int parent_fd, const std::string& name)
    {
        // With B holding a file f and a folder C, f is unlinked, C is pushed, emptied, popped and
        // removed through B's descriptor; then B is popped and, the stack being empty, removed
        // through `parent_fd`.
        std::vector<Frame> stack;
        stack.push_back(open(parent_fd, name, entry_));
        while (!stack.empty()) {
            Frame& top = stack.back();
            if (top.next < top.entries.size()) {
                const Entry& item = top.entries[top.next++];
                const std::string shown = top.shown + "/" + item.name;
                if (item.kind == Kind::folder)
                    stack.push_back(open(top.fd.get(), item.name, shown));  // `top` is stale from here
                else
                    unlink(top.fd.get(), item.name, 0, shown);
                continue;
            }
            // Both texts are moved out before pop_back() destroys the frame. After the pop the
            // parent folder, if it is part of this removal, is on top.
            const std::string folder = std::move(top.name);
            const std::string shown = std::move(top.shown);
            stack.pop_back();
            unlink(stack.empty() ? parent_fd : stack.back().fd.get(), folder, AT_REMOVEDIR, shown);
        }
    }

private:
    Frame open(int parent_fd, const std::string& name, const std::string& shown)
    {
        UniqueFd fd(::openat(parent_fd, name.c_str(), kOpenFolder));
        if (fd.get() < 0)
            fail_at(shown, errno);
        std::vector<Entry> entries = list_folder(fd.get(), shown);
        return Frame{std::move(fd), name, shown, std::move(entries)};
    }

    void unlink(int parent_fd, const std::string& name, int flags, const std::string& shown)
    {
        if (::unlinkat(parent_fd, name.c_str(), flags) == 0) {
            removed_anything_ = true;
            return;
        }
        if (errno == ENOENT && shown != entry_)
            return;  // already gone: that is what we want
        fail_at(shown, errno);
    }

    [[noreturn]] void fail_at(const std::string& shown, int error)
    {
        if (shown == entry_)
            fail("Cannot remove the folder", entry_, error);
        throw Failure("Cannot remove the folder \"" + entry_ + "\": \"" + shown + "\": " + std::strerror(error));
    }

    std::string entry_;
    std::atomic<bool>& removed_anything_;
};

}  // namespace

Tree::Tree(const std::string& start_path) : start_fd_(::open(start_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
{
    if (start_fd_ < 0)
        fail("Cannot open the folder", start_path, errno);
}

Tree::~Tree() { ::close(start_fd_); }

std::vector<std::string> Tree::deselected(const Selection& selection) const
{
    std::vector<std::string> out;
    walk(start_fd_, "", selection, out);
    return out;
}

std::vector<std::string> Tree::cleanup_list(const std::vector<std::string>& deselected) const
{
    std::vector<std::string> list;
    std::vector<std::string> areas;
    for (const std::string& path : deselected) {
        if (is_area(path))
            areas.push_back(path);
        else if (inside_an_area(path))
            list.push_back(path);
    }
    for (const std::string& area : areas) {
        // The + 1 drops the leading slash: openat() ignores the descriptor for an absolute path
        // and would look in the machine's root instead.
        const UniqueFd fd(::openat(start_fd_, area.c_str() + 1, kOpenFolder));
        if (fd.get() < 0) {
            if (errno == ELOOP || errno == ENOTDIR)
                continue;  // a link: nothing inside it belongs to the tree
            fail("Cannot read the folder", area, errno);
        }
        for (const Entry& item : list_folder(fd.get(), area))
            if (!hidden(item.name))
                list.push_back(area + "/" + item.name);
    }
    return list;
}

Tree::Removal Tree::remove(std::string_view entry, std::atomic<bool>& removed_anything) const
{
    const std::string shown(entry);
    const std::vector<std::string> parts = components(entry);
    if (parts.empty())
        throw Failure("Cannot remove \"" + shown + "\": not a folder below the start path");

    // `held` owns the current parent and `dir_fd` only refers to it. The loop stops before the
    // last part: for "/Shared/B" it opens Shared, and B is then handled by name.
    UniqueFd held;
    int dir_fd = start_fd_;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        UniqueFd next(::openat(dir_fd, parts[i].c_str(), kOpenFolder));
        if (next.get() < 0) {
            if (errno == ENOENT || errno == ENOTDIR)
                return Removal::missing;
            fail("Cannot remove the folder", shown, errno);  // ELOOP: the way there is a link
        }
        held = std::move(next);
        dir_fd = held.get();
    }
    const std::string& name = parts.back();
    struct stat st;
    // Looked at without following, so that a link is told from the folder it points to.
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return Removal::missing;
        fail("Cannot remove the folder", shown, errno);
    }
    if (S_ISLNK(st.st_mode))
        throw Failure("Cannot remove the folder \"" + shown + "\": it is a symbolic link");
    if (!S_ISDIR(st.st_mode))
        return Removal::not_folder;
    FolderRemover(shown, removed_anything).run(dir_fd, name);
    return Removal::removed;
}

}  // namespace orvane::prune
