/*
 * Finds new files by comparing a directory's listing with the one before, and passes items between
 * threads through a blocking queue. watch() has to fill known_ before the first scan(), or the
 * matching entries already present would be reported as creations. A listing that fails leaves
 * known_ as it was, so the next scan still compares with the last good one. The watcher takes no
 * lock and needs one calling thread at a time; WatchQueue guards its own state.
 */
#include "auditfwd/watcher.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace orvane::auditfwd {

PollingWatcher::PollingWatcher(std::string dir, std::regex filter, size_t max_events)
    : dir_(std::move(dir)), filter_(std::move(filter)), max_events_(max_events)
{
}

cloud::Result<std::map<std::string, PollingWatcher::Entry>> PollingWatcher::list() const
{
    DIR* d = opendir(dir_.c_str());
    if (d == nullptr)
        return cloud::Error{"open " + dir_ + ": " + std::strerror(errno)};
    std::map<std::string, Entry> out;
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == ".." || !std::regex_match(name, filter_))
            continue;
        struct stat st {};
        // An entry that vanishes between readdir and lstat is left out, not an error. lstat does
        // not follow links, so a link is judged by its own inode, size and time.
        if (lstat((dir_ + "/" + name).c_str(), &st) != 0 || S_ISDIR(st.st_mode))
            continue;
        out.emplace(name, Entry{st.st_ino, st.st_size, st.st_mtim});
    }
    closedir(d);
    return out;
}

cloud::Status PollingWatcher::watch()
{
    auto first = list();
    if (!first)
        return first.error();
    known_ = std::move(first).value();
    return cloud::done();
}

std::vector<std::string> PollingWatcher::listed() const
{
    std::vector<std::string> out{dir_};
    for (const auto& [name, entry] : known_)
        out.push_back(dir_ + "/" + name);
    return out;
}

cloud::Result<std::vector<WatchEvent>> PollingWatcher::scan()
{
    auto now = list();
    if (!now)
        return now.error();
    std::map<ino_t, std::pair<std::string, Entry>> gone_by_inode;
    for (const auto& [name, entry] : known_)
        if (now.value().count(name) == 0)
            gone_by_inode.emplace(entry.inode, std::make_pair(name, entry));

    std::vector<WatchEvent> events;
    std::map<std::string, Entry> next;
    for (const auto& [name, entry] : now.value()) {
        if (known_.count(name) != 0) {
            next.emplace(name, entry);
            continue;
        }
        // With a limit of 100 and 130 new names, the first 100 in name order are reported now.
        if (events.size() == max_events_)
            continue;  // not remembered: the next scan reports it
        const std::string path = dir_ + "/" + name;
        if (const auto was = gone_by_inode.find(entry.inode);
            was != gone_by_inode.end() && was->second.second.same_file(entry))
            events.push_back({WatchEvent::Kind::rename, path, dir_ + "/" + was->second.first});
        else
            events.push_back({WatchEvent::Kind::create, path, {}});
        next.emplace(name, entry);
    }
    known_ = std::move(next);
    return events;
}

void WatchQueue::push(Item item)
{
    {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(item));
    }
    cv_.notify_one();
}

void WatchQueue::close()
{
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    cv_.notify_all();
}

std::optional<WatchQueue::Item> WatchQueue::pop()
{
    std::unique_lock lock(mutex_);
    // The condition is tested before sleeping and after each wakeup, so an item pushed or a close
    // made earlier is not missed.
    cv_.wait(lock, [this] { return closed_ || !items_.empty(); });
    // Empty here means closed: items queued before close() are still handed out first.
    if (items_.empty())
        return std::nullopt;
    Item item = std::move(items_.front());
    items_.pop_front();
    return item;
}

}  // namespace orvane::auditfwd
