// The core-dump watcher: a file created in the core folder (or moved into
// it) is a "core_dump_found" event dated at the file's modification time.
//
// The folder may appear after start-up: it is looked for every 5 seconds
// until it exists, then watched (not recursively) until the stop. The
// notifications are read on a thread of their own, which sleeps in poll()
// on the inotify descriptor and on an eventfd that wakes it to end.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "cloud/agent_log.h"
#include "reporting/pollers.h"
#include "reporting/system_error.h"

namespace orvane::reporting {
namespace {

// Holds the two descriptors that two threads share: the reader thread sits in read(), while the
// polling thread calls watch() and close(). The object must outlive the reader, since the
// destructor closes the descriptors that read() polls.
class Watcher {
public:
    Watcher() : inotify_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Watcher()
    {
        for (int fd : {inotify_, wake_})
            if (fd >= 0)
                ::close(fd);
    }
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    bool ok() const { return inotify_ >= 0 && wake_ >= 0; }
    cloud::Status watch(const std::string& folder)
    {
        if (inotify_add_watch(inotify_, folder.c_str(), IN_CREATE | IN_MOVED_TO) < 0)
            return cloud::Error{"inotify_add_watch " + folder + ": " + errno_text(errno)};
        return cloud::done();
    }
    // Ends the reader.
    void close()
    {
        // Nothing reads the eventfd, so it stays readable after this write, and a close that comes
        // before the reader reaches poll() is still seen.
        const uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }

    // Reads notifications until closed or stopped.
    void read(const std::string& folder, EventQueue& queue, const cloud::StopSignal& stop)
    {
        // A read() whose buffer is too small for the next notification fails with EINVAL; 4096
        // bytes hold the longest one, a 16-byte header plus a name of up to 256 bytes with its
        // NUL.
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno != EINTR)
                    agent::error("Error during the filesystem monitoring: " + errno_text(errno));
                continue;
            }
            // Tested before the notifications, so that ending does not wait for a backlog to be
            // read.
            if (fds[1].revents != 0) {
                if (!stop.raised())
                    agent::info("Exit polling for core dump files");
                return;
            }
            const ssize_t n = ::read(inotify_, buffer, sizeof buffer);
            if (n < 0) {
                if (errno != EAGAIN && errno != EINTR)
                    agent::error("Error during the filesystem monitoring: " + errno_text(errno));
                continue;
            }
            // One read may return several notifications back to back, each a 16-byte header plus
            // `len` bytes of padded name: with a `len` of 16 the next one starts 32 bytes on.
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                if (event->mask & IN_Q_OVERFLOW)
                    agent::error("Error during the filesystem monitoring: the notification queue overflowed");
                // A zero `len` means there is no file name, as in the overflow notice above, which
                // is logged and then skipped here.
                if ((event->mask & (IN_CREATE | IN_MOVED_TO)) == 0 || event->len == 0)
                    continue;
                if (!report(folder + "/" + event->name, queue))
                    return;
            }
        }
    }

private:
    // False when the queue is closed, which ends the reader. A file that is gone before the stat
    // costs just its own event: the result is true and reading goes on.
    static bool report(const std::string& path, EventQueue& queue)
    {
        struct stat st{};
        if (::stat(path.c_str(), &st) != 0) {
            const std::string reason = "stat " + path + ": " + errno_text(errno);
            agent::error("Error during getting file stats: " + reason);
            agent::error("Failed to get the core dump timestamp: " + reason);
            return true;
        }
        return queue.send({"system", "core_dump_found", static_cast<uint64_t>(st.st_mtim.tv_sec), {{"file", path}}});
    }

    int inotify_;
    int wake_;
};

}  // namespace

void poll_core_dumps(const cloud::StopSignal& stop, EventQueue& queue, const std::string& folder)
{
    Watcher watcher;
    if (!watcher.ok()) {
        agent::error("Critical error during getting a filesystem watcher: " + errno_text(errno));
        return;
    }
    agent::info("Start real-time polling for core dump files in folder " + folder);
    std::thread reader([&] { watcher.read(folder, queue, stop); });

    bool said_waiting = false;
    while (!stop.wait_for(kCoreFolderCheck)) {
        struct stat st{};
        // Only a missing folder is waited for. Any other stat error falls through to watch(), and
        // if that fails too, the error is logged and the polling ends without another try.
        if (::stat(folder.c_str(), &st) != 0 && errno == ENOENT) {
            if (!said_waiting)
                agent::debug("Core dump folder " + folder + " does not exist. Waiting...");
            said_waiting = true;
            continue;
        }
        if (auto watched = watcher.watch(folder); !watched)
            agent::error("Critical error during the filesystem monitoring: " + watched.error().text);
        else
            while (!stop.wait_for(std::chrono::hours(24))) {
            }
        break;
    }
    // The reader polls without a timeout, so join() would hang without this wake-up. A reader
    // inside queue.send() sees it only after the main loop takes the event or the queue is closed.
    watcher.close();
    reader.join();
}

}  // namespace orvane::reporting
