// The event-file poller: other components of the appliance drop one JSON
// event per file into a folder; every interval the files are read in name
// order and sent. A file is deleted by the main loop once its event is
// stored (until then a crash loses nothing: the file is read again, and the
// database stores an identical event once), and here when it cannot be read
// (a file that does not decode would otherwise be read again forever).
// Folders inside it are not event files and are left alone.
//
// On a node of a clustered Samba the folder is in the share, which every
// node's agent polls: an agent first claims a file by renaming it to
// ".claimed.<node>.<name>", and only the agent whose rename succeeded reads
// it, so each event is reported once. Other nodes' claims are left alone;
// this node's own (an earlier run that ended before storing the event) are
// read again. Without cluster settings files are read where they are.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include "cloud/agent_log.h"
#include "cloud/node_name.h"
#include "reporting/event_file.h"
#include "reporting/pollers.h"
#include "reporting/system_error.h"

namespace orvane::reporting {
namespace {

cloud::Result<std::vector<std::string>> entries_in_name_order(const std::string& folder)
{
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return cloud::Error{"open " + folder + ": " + errno_text(errno)};
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    const int error = errno;
    ::closedir(dir);
    if (error != 0)
        return cloud::Error{"readdirent " + folder + ": " + errno_text(error)};
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

void remove_event_file(const std::string& path)
{
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        agent::error("Failed to remove event file " + path + ": remove " + path + ": " + errno_text(errno));
}

namespace {

// The path to read for the entry `name`, claimed for this node first when
// it is one of a cluster; empty when the entry is not this agent's to read.
std::string claimed(const std::string& folder, const std::string& name, const std::optional<std::string>& node)
{
    const std::string path = folder + "/" + name;
    if (!node)
        return path;
    static constexpr std::string_view kClaimed = ".claimed.";
    const std::string own = std::string(kClaimed) + *node + ".";
    if (name.rfind(own, 0) == 0)
        return path;
    if (name.rfind(kClaimed, 0) == 0)
        return {};
    const std::string claim = folder + "/" + own + name;
    if (::rename(path.c_str(), claim.c_str()) != 0) {
        if (errno != ENOENT)  // another node's agent took it first
            agent::error("Failed to claim event file " + path + ": rename " + path + ": " + errno_text(errno));
        return {};
    }
    return claim;
}

}  // namespace

void poll_event_files(EventQueue& queue, const std::string& folder, uint64_t interval, const cloud::StopSignal& stop)
{
    agent::info("Start polling Tebrix events with interval " + std::to_string(interval) + " seconds");
    const std::optional<std::string> node = cloud::node_name();
    while (!stop.wait_for(std::chrono::seconds(interval))) {
        struct stat st{};
        if (::stat(folder.c_str(), &st) != 0)
            continue;
        auto names = entries_in_name_order(folder);
        if (!names) {
            agent::error("Failed to get the event files: " + names.error().text);
            continue;
        }
        for (const std::string& name : names.value()) {
            struct stat entry{};
            if (::lstat((folder + "/" + name).c_str(), &entry) == 0 && S_ISDIR(entry.st_mode))
                continue;
            const std::string path = claimed(folder, name, node);
            if (path.empty())
                continue;
            auto event = read_event_file(path);
            if (event) {
                event.value().dropped_file = path;
                if (!queue.send(std::move(event).value()))
                    return;  // stopping: the file stays for the next start
                continue;
            }
            agent::error("Failed to read event file " + path + ": " + event.error().text);
            remove_event_file(path);
        }
    }
}

}  // namespace orvane::reporting
