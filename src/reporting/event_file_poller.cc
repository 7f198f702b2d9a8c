// The event-file poller: other components of the appliance drop one JSON
// event per file into a folder; every interval the files are read in name
// order and sent. A file is deleted by the main loop once its event is
// stored (until then a crash loses nothing: the file is read again, and the
// database stores an identical event once), and here when it cannot be read
// (a file that does not decode would otherwise be read again forever).
// Folders inside it are not event files and are left alone.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "cloud/agent_log.h"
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

void poll_event_files(EventQueue& queue, const std::string& folder, uint64_t interval, const cloud::StopSignal& stop)
{
    agent::info("Start polling Tebrix events with interval " + std::to_string(interval) + " seconds");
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
            const std::string path = folder + "/" + name;
            struct stat entry{};
            if (::lstat(path.c_str(), &entry) == 0 && S_ISDIR(entry.st_mode))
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
