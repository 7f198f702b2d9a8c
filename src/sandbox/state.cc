/*
 * Claims one folder for a run, points the environment at it and clears away what an earlier run
 * left. The order matters: claim makes the folder and takes the lock, redirect_environment sets
 * the paths and keys that child programs inherit, and clear_previous_run needs both, since it
 * kills processes, deletes files and has ipckeys work under those keys. The lock stays in lock_fd_
 * until the destructor closes it.
 */
#include "sandbox/state.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "sandbox/process.h"

namespace fs = std::filesystem;

namespace orvane::sandbox {
namespace {

constexpr const char* kLockFile = "run.lock";
constexpr const char* kKeyFile = "ipc-key";
// The ftok project of the map slot key: a byte no other key of the system
// uses, so the slots (this key and the next) stay apart from the folder's
// other objects.
constexpr int kSlotKeyProject = 0x6d;

std::string read_text(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// smbd works as the logged-in user inside the share, so every folder on
// the way to it must let other users pass.
void check_way_is_open(const fs::path& folder)
{
    // Starts at the parent, since claim sets the folder's own mode later. A parent that does not
    // exist yet fails stat and is passed over.
    for (fs::path p = folder.parent_path(); !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (stat(p.c_str(), &st) == 0 && (st.st_mode & S_IXOTH) == 0) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
            throw std::runtime_error("the sample users cannot pass " + p.string() + " (mode " + mode +
                                     "), and smbd works as them inside the share; choose a state folder elsewhere "
                                     "with --state (for example /srv/orvane-run)");
        }
        // The root is its own parent, so without this stop the loop would not end for an absolute
        // path.
        if (p == p.root_path())
            break;
    }
}

// The lines of `ipckeys` output that name an object ("<label> key = ...").
std::vector<std::string> object_lines(const std::string& output)
{
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        if (line.find(" key = ") != std::string::npos)
            lines.push_back(line);
    return lines;
}

}  // namespace

StateFolder::StateFolder(const std::string& path) : path_(fs::absolute(path).lexically_normal().string())
{
    // lexically_normal keeps a trailing slash. Left in, "/srv/run/" and "/srv/run" would give one
    // folder two marks, and a run under one spelling would miss the processes of the other.
    while (path_.size() > 1 && path_.back() == '/')
        path_.pop_back();
}

StateFolder::~StateFolder()
{
    if (lock_fd_ >= 0)
        close(lock_fd_);
}

void StateFolder::claim()
{
    check_way_is_open(path_);
    fs::create_directories(path_);
    // Asked before the open below creates the lock file, because its presence is the sign that an
    // earlier run made the folder.
    const bool ours = fs::exists(at(kLockFile));
    if (!ours && !fs::is_empty(path_))
        throw std::runtime_error(path_ + " holds files that the sandbox did not make; it keeps its state only in a "
                                 "folder of its own (empty, or made by an earlier run)");
    // Set explicitly, because the umask can take bits away from the mode that create_directories
    // gives.
    fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);

    // Close-on-exec: the lock belongs to this process alone and goes with it.
    lock_fd_ = open(at(kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock_fd_ < 0)
        throw std::runtime_error("cannot open " + at(kLockFile) + ": " + std::strerror(errno));
    if (flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        const std::string holder = trimmed(read_text(at(kLockFile)));
        throw AlreadyRunning("an appliance already runs from " + path_ +
                             (holder.empty() ? "" : " (process " + holder + ")") +
                             "; stop it first (Ctrl-C in its terminal)");
    }
    const std::string pid = std::to_string(getpid()) + "\n";
    // Written after the lock is won, so a losing run leaves the holder's pid alone. Without the
    // truncation, "99" written over "12345" would leave old digits behind.
    if (ftruncate(lock_fd_, 0) != 0 || pwrite(lock_fd_, pid.data(), pid.size(), 0) < 0)
        throw std::runtime_error("cannot write " + at(kLockFile) + ": " + std::strerror(errno));
}

void StateFolder::redirect_environment() const
{
    const std::string key_file = at(kKeyFile);
    // An existing file is kept: ftok works from its device and inode, so a new file could give
    // another key, and the objects of a crashed run would no longer be found.
    if (!fs::exists(key_file))
        std::ofstream(key_file) << "The System V IPC keys of this sandbox are made from this file.\n";
    const key_t slot_key = ftok(key_file.c_str(), kSlotKeyProject);
    if (slot_key == -1)
        throw std::runtime_error("cannot make an IPC key from " + key_file + ": " + std::strerror(errno));
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(slot_key));
    setenv("ORVANE_ROOT", path_.c_str(), 1);
    setenv("ORVANE_IPC_FTOK_PATH", key_file.c_str(), 1);
    setenv("ORVANE_MAP_SLOT_KEY", hex, 1);
    setenv("ORVANE_SANDBOX", path_.c_str(), 1);
}

Leftovers StateFolder::clear_previous_run(const std::string& ipckeys) const
{
    Leftovers left;
    const std::vector<pid_t> pids = processes_with_env(mark());
    for (pid_t pid : pids) {
        left.processes.push_back(command_name(pid) + " (" + std::to_string(pid) + ")");
        kill(pid, SIGKILL);
    }
    // kill returns before the process is gone. This waits up to 10 seconds, looking every 50 ms,
    // so that dying processes do not use the IPC objects and files removed below; after that the
    // clearing goes on regardless.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!processes_with_env(mark()).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));

    left.ipc_objects = remove_ipc_objects(ipckeys);
    // Looked up before the loop below deletes them.
    left.pid_or_lock_files =
        fs::exists(at("var/run/orvane_sweeper.pid")) || fs::exists(at("var/lock/subsys/orvane_sweeper"));

    for (const fs::directory_entry& entry : fs::directory_iterator(path_)) {
        const std::string name = entry.path().filename().string();
        // With the lock file deleted, another run could create and lock a new one while this run
        // still holds the old.
        if (name != kLockFile && name != kKeyFile)
            fs::remove_all(entry.path());
    }
    return left;
}

std::vector<std::string> StateFolder::remove_ipc_objects(const std::string& ipckeys)
{
    const CommandResult r = run_command({ipckeys, "-remove"});
    if (!r.ok())
        throw std::runtime_error("ipckeys -remove failed: " + r.output);
    return object_lines(r.output);
}

std::vector<std::string> StateFolder::ipc_objects(const std::string& ipckeys)
{
    const CommandResult r = run_command({ipckeys});
    if (!r.ok())
        throw std::runtime_error("ipckeys failed: " + r.output);
    return object_lines(r.output);
}

}  // namespace orvane::sandbox
