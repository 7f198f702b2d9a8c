#include "cluster/check.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "cluster/ctdb.h"
#include "cluster/publish.h"
#include "common/fixed_paths.h"
#include "common/run_command.h"
#include "permmap/slot_state.h"

namespace orvane::cluster {
namespace {

constexpr auto kCatchUpLimit = std::chrono::seconds(600);
// A publication stores the cluster's generation between the nodes' prepare
// and their commit. A node whose prepared map is the cluster's is in that
// window, milliseconds long, and counts as serving: a monitor that comes
// then must not take it out of the cluster. A prepared map that waits longer
// lost its publisher, and the node commits it itself.
constexpr auto kCommitGrace = std::chrono::seconds(30);

// Starts `load` (orvane-load and its arguments) in a process of its own
// that holds the catch-up lock while it runs, so that monitors that come
// meanwhile start no second one. Returns what it did.
std::string start_catch_up(const std::vector<std::string>& load, const std::string& what)
{
    const std::string lock = paths::fixed(paths::Fixed::cluster_catch_up_pid);
    const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return std::string("cannot open ") + lock + ": " + std::strerror(errno);
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return "loading the cluster's map already";
    }
    const pid_t child = fork();
    if (child == 0) {
        // Detached from the monitor, which must not wait for the load: its
        // own session, no descriptor of the event script's.
        setsid();
        if (fork() != 0)
            _exit(0);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        const std::string pid = std::to_string(getpid()) + "\n";
        if (ftruncate(fd, 0) == 0 && write(fd, pid.data(), pid.size()) < 0)
            _exit(1);
        try {
            run_command(load, "", "", kCatchUpLimit);
        } catch (const std::exception&) {
        }
        _exit(0);
    }
    close(fd);
    if (child < 0)
        return std::string("cannot start loading the cluster's map: ") + std::strerror(errno);
    waitpid(child, nullptr, 0);
    return what;
}

// How long the prepared map file has waited; none when there is none.
std::optional<std::chrono::seconds> prepared_age()
{
    struct stat st {};
    if (stat(permmap::prepared_map_file().c_str(), &st) != 0)
        return std::nullopt;
    return std::chrono::seconds(std::max<time_t>(0, time(nullptr) - st.st_mtime));
}

std::string file_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Whether this node's group map is the cluster's (the one kept in the map
// folder; none kept: nothing to compare). A node whose map differs writes
// the cluster's at once, when `catch_up`: it takes milliseconds. Empty when
// the node has the cluster's group map at the end.
std::string group_map_problem(const Settings& s, bool catch_up)
{
    const std::string cluster_map = s.map_folder + "/" + kGroupMap;
    struct stat st {};
    if (stat(cluster_map.c_str(), &st) != 0)
        return {};
    const std::string wanted = file_text(cluster_map), own = paths::fixed(paths::Fixed::group_map);
    if (file_text(own) == wanted)
        return {};
    if (!catch_up)
        return "stale: this node's group map is not the cluster's";
    CommandResult r;
    try {
        r = run_command({program_folder() + "/orvane-groupmap", s.map_folder + "/" + kGroupMapDescription});
    } catch (const std::exception& e) {
        r.output = e.what();
    }
    if (r.ok() && file_text(own) == wanted)
        return {};
    return "stale: this node's group map is not the cluster's, and writing it failed: " + r.output;
}

}  // namespace

CheckReport check(const Settings& s, bool catch_up)
{
    CheckReport r = check_map(s, catch_up);
    if (r.status != kServes)
        return r;
    if (const std::string problem = group_map_problem(s, catch_up); !problem.empty()) {
        r.status = kStale;
        r.text = problem;
    }
    return r;
}

CheckReport check_map(const Settings& s, bool catch_up)
{
    CheckReport r;
    const auto cluster = fetch_cluster_map(s);
    if (!cluster) {
        r.text = "cannot read the cluster's state: " + cluster.error().text;
        return r;
    }
    if (!*cluster) {
        r.status = kServes;
        r.text = "no map was published to the cluster yet";
        return r;
    }
    const ClusterMap& wanted = **cluster;
    const std::string generation = std::to_string(wanted.generation), folder = pair_folder(s, wanted.generation);
    const auto in_force = permmap::identity_in_force();
    const std::string cluster_map = "\"" + wanted.name + "\" generation " + generation;
    if (in_force && in_force->generation == wanted.generation && in_force->name == wanted.name) {
        r.status = kServes;
        r.text = "this node serves the cluster's map " + cluster_map;
        return r;
    }
    const std::string load = program_folder() + "/orvane-load";
    const auto prepared = permmap::file_identity(permmap::prepared_map_file());
    const auto waited = prepared_age();
    const bool cluster_prepared =
        prepared && waited && prepared->generation == wanted.generation && prepared->name == wanted.name;
    if (cluster_prepared && *waited < kCommitGrace) {
        r.status = kServes;
        r.text = "the cluster's map " + cluster_map + " is prepared on this node and its commit is under way";
        return r;
    }
    r.status = kStale;
    r.text = "stale: this node serves " +
             (in_force ? "\"" + in_force->name + "\" generation " + std::to_string(in_force->generation)
                       : std::string("no map")) +
             ", the cluster's map is " + cluster_map;
    if (!catch_up)
        return r;
    // The cluster's generation decides, even where it went back on purpose.
    if (cluster_prepared)
        r.text += "; " + start_catch_up({load, "--force", "--commit", generation},
                                        "committing the cluster's map, prepared here " +
                                            std::to_string(waited->count()) + " s ago");
    else
        r.text += "; " + start_catch_up({load, "--force", folder + "/size.json", folder + "/data.json"},
                                        "loading the cluster's map from " + folder);
    return r;
}

}  // namespace orvane::cluster
