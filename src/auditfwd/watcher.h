// A polling watcher of one directory. Each scan lists the entries whose
// own name matches a pattern (and the directory itself) and compares them
// with the previous scan: a name that appeared is a creation, or a rename
// when the file that vanished from another name had its inode, size and
// modification time (to the nanosecond). A file renamed into place from a
// name that is not listed (how the audit buffer finishes its files) is
// therefore a creation, and so is a new file that took over the inode of
// one deleted since the last scan, which file systems hand out again.
//
// A scan reports at most `max_events` changes; the others are found again
// by the next scan (a file is never left unreported until a restart).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "cloud/result.h"

namespace orvane::auditfwd {

struct WatchEvent {
    enum class Kind { create, rename, move };
    Kind kind;
    std::string path;
    std::string old_path;  // for a rename
};

class PollingWatcher {
public:
    PollingWatcher(std::string dir, std::regex filter, size_t max_events = 100);

    // The first listing of the directory; an error when it cannot be read.
    cloud::Status watch();
    // Full paths of what the last scan listed: the directory and the
    // matching entries.
    std::vector<std::string> listed() const;
    // One scan: the changes since the previous one (at most max_events).
    cloud::Result<std::vector<WatchEvent>> scan();

private:
    struct Entry {
        ino_t inode;
        off_t size;
        timespec mtime;
        bool same_file(const Entry& other) const
        {
            return inode == other.inode && size == other.size && mtime.tv_sec == other.mtime.tv_sec &&
                   mtime.tv_nsec == other.mtime.tv_nsec;
        }
    };
    cloud::Result<std::map<std::string, Entry>> list() const;

    std::string dir_;
    std::regex filter_;
    size_t max_events_;
    std::map<std::string, Entry> known_;  // by name
};

// What the poll loop hands to the event consumer: events, errors, and the
// end of the watch.
class WatchQueue {
public:
    struct Item {
        std::optional<WatchEvent> event;
        std::optional<std::string> error;
    };
    void push(Item item);
    void close();
    // The next item, or nothing once closed and drained.
    std::optional<Item> pop();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Item> items_;
    bool closed_ = false;
};

}  // namespace orvane::auditfwd
