// The state folder of a sandbox appliance (./run keeps it in .run/ of the
// checkout): one folder holds a whole installation. ORVANE_ROOT points at
// it, so every fixed path of the system lands inside (etc/orvane, var/run,
// var/log, the share orvane/ ...), and the IPC keys come from a key file
// inside it, so that two sandboxes, the tests and a real installation never
// meet. Beside the installation it holds Samba's own folders (samba/), the
// cloud stand-in's (cloud/), every process's output (logs/) and the client
// side of the tour (client/).
//
// One run at a time uses a folder: the lock file run.lock is held (flock)
// for the life of the run and names its process. The lock goes with the
// process however it ends, so a run after a crash finds it free and clears
// what the crashed run left: its processes (every process whose
// environment carries the folder's mark, ORVANE_SANDBOX=<folder>), its IPC
// objects (through
// ipckeys -remove under the folder's keys) and every other file, pid and
// lock files among them. Only the lock file and the IPC key file stay from
// run to run; each run starts afresh from the samples.
#pragma once

#include <sys/types.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::sandbox {

// Another run holds the folder.
struct AlreadyRunning : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What a run that did not stop in order had left.
struct Leftovers {
    std::vector<std::string> processes;    // "name (pid)", ended
    std::vector<std::string> ipc_objects;  // as ipckeys lists them, removed
    bool pid_or_lock_files = false;        // the daemon's pid or lock file was there
    bool any() const { return !processes.empty() || !ipc_objects.empty() || pid_or_lock_files; }
};

class StateFolder {
public:
    // `path` is made absolute; the folder need not exist yet.
    explicit StateFolder(const std::string& path);
    ~StateFolder();
    StateFolder(const StateFolder&) = delete;
    StateFolder& operator=(const StateFolder&) = delete;

    const std::string& path() const { return path_; }
    std::string at(const std::string& relative) const { return path_ + "/" + relative; }
    // The environment entry that every process started for this folder
    // carries (set by redirect_environment, and by nothing else).
    std::string mark() const { return "ORVANE_SANDBOX=" + path_; }

    // Takes the folder for this run: creates it (mode 0755: the sample users
    // reach the share inside it), refuses a folder that the sandbox did not
    // make and one whose way is closed to other users, and takes the lock.
    // Throws AlreadyRunning when another run holds it, std::runtime_error
    // for the rest.
    void claim();

    // Points this process's environment (and so every child's) at the
    // folder: ORVANE_ROOT, the IPC key file and the map slot key, and marks
    // it as the folder's.
    void redirect_environment() const;

    // Ends what an earlier run left, removes its IPC objects with `ipckeys`
    // and empties the folder but for the lock and the key file.
    Leftovers clear_previous_run(const std::string& ipckeys) const;

    // Removes every IPC object under the folder's keys with `ipckeys`;
    // returns them as it lists them.
    static std::vector<std::string> remove_ipc_objects(const std::string& ipckeys);
    // The IPC objects under the folder's keys, as `ipckeys` lists them.
    static std::vector<std::string> ipc_objects(const std::string& ipckeys);

private:
    std::string path_;
    int lock_fd_ = -1;
};

}  // namespace orvane::sandbox
