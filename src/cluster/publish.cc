/*
 * Brings a permission map or a group map into force on the connected nodes, driven from one node.
 * publish places the pair of files in the map folder, lets the nodes prepare it side by side,
 * stores the new generation in CTDB and only then lets the prepared nodes commit, so that the slow
 * work is done before the switch. publish_groupmap has no such two steps: it makes the map here
 * once as a test, then lets each node write its own. Both reach the nodes through run_on_nodes and
 * find them with connected_nodes. Nodes left behind catch up through the monitor's check.
 */
#include "cluster/publish.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "cluster/ctdb.h"
#include "common/run_command.h"
#include "sweeper/messenger_client.h"

namespace orvane::cluster {
namespace {

namespace fs = std::filesystem;

// Runs `command` on each node through onnode (CTDB's way to run a command
// on the nodes of a cluster), side by side.
std::vector<CommandResult> run_on_nodes(const std::vector<unsigned>& pnns, const std::string& command, int timeout)
{
    // Sized before the threads start and never resized, so each thread writes its own element
    // without a lock, and results[i] belongs to pnns[i].
    std::vector<CommandResult> results(pnns.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < pnns.size(); ++i)
        threads.emplace_back([&, i] {
            // An exception that left a thread would end the whole process, so it becomes the
            // output of that node alone.
            try {
                // The limit is 30 s longer than the timeout publish hands to orvane-load, which
                // leaves a load that runs into its own limit time to report it.
                results[i] = run_command({"onnode", "-q", std::to_string(pnns[i]), command}, "", "",
                                         std::chrono::seconds(timeout + 30));
            } catch (const std::exception& e) {
                results[i].output = std::string("cannot run onnode: ") + e.what();
            }
        });
    for (std::thread& t : threads)
        t.join();
    return results;
}

// The nodes a publication reaches; it says which it leaves for later.
Result<std::vector<unsigned>> connected_nodes()
{
    const auto all = nodes();
    if (!all)
        return all.error();
    std::vector<unsigned> targets;
    // A node that is connected but unhealthy stays a target: a stale node is unhealthy, and
    // leaving it out would keep it stale.
    for (const Node& n : *all) {
        if (n.connected)
            targets.push_back(n.pnn);
        else
            std::printf("orvane-cluster: node %u is not connected: it catches up when it returns\n", n.pnn);
    }
    if (targets.empty())
        return Error{"no node of the cluster is connected"};
    return targets;
}

std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// Puts the pair into `folder` whole: copied into a folder beside it, then
// renamed into place, so that a node never reads half of a pair.
bool place_pair(const PublishOptions& o, const std::string& folder)
{
    std::error_code error;
    const fs::path target(folder);
    fs::create_directories(target.parent_path(), error);
    const fs::path beside = target.string() + ".new-" + std::to_string(getpid());
    // A run that ended early under the same process number may have left this folder, and
    // create_directory returns false for one that exists.
    fs::remove_all(beside, error);
    if (!fs::create_directory(beside, error)) {
        std::fprintf(stderr, "orvane-cluster: cannot make %s: %s\n", beside.c_str(), error.message().c_str());
        return false;
    }
    chmod(beside.c_str(), 0700);
    for (const auto& [from, name] : {std::pair{o.size_file, "size.json"}, std::pair{o.data_file, "data.json"}}) {
        if (!fs::copy_file(from, beside / name, error)) {
            std::fprintf(stderr, "orvane-cluster: cannot copy %s into %s: %s\n", from.c_str(), beside.c_str(),
                         error.message().c_str());
            fs::remove_all(beside, error);
            return false;
        }
        chmod((beside / name).c_str(), 0600);
    }
    // The same generation published again replaces its folder.
    const fs::path old = target.string() + ".old-" + std::to_string(getpid());
    // A rename cannot replace a folder that has files in it, so the earlier one is moved aside
    // first. For that moment `folder` does not exist.
    if (fs::exists(target, error))
        fs::rename(target, old, error);
    if (!error)
        fs::rename(beside, target, error);
    // The cleanup gets an error code of its own, since `error` still holds the outcome of the
    // renames, tested and printed below.
    std::error_code ignored;
    fs::remove_all(old, ignored);
    if (error) {
        fs::remove_all(beside, ignored);
        std::fprintf(stderr, "orvane-cluster: cannot rename %s to %s: %s\n", beside.c_str(), folder.c_str(),
                     error.message().c_str());
        return false;
    }
    return true;
}

// Keeps the folders of the generations `keep` (the new one and the one it
// replaced, which a node may still be catching up to); the rest go.
// Names are compared as they are: a folder of any number of digits is
// one a publication made.
void prune(const std::string& map_folder, const std::vector<std::string>& keep)
{
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(map_folder, error)) {
        const std::string name = entry.path().filename();
        // Only names made of digits alone are candidates. The group map's files and the .new- and
        // .old- folders of place_pair have other characters in their names and stay.
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        if (std::find(keep.begin(), keep.end(), name) == keep.end())
            fs::remove_all(entry.path(), error);
    }
}

}  // namespace

// Takes the folder of the running program, so that the tools called are the ones installed beside
// it. publish and publish_groupmap also use this path in commands for other nodes, which therefore
// need the tools in the same place.
std::string program_folder()
{
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    return error ? std::string("/usr/sbin") : self.parent_path().string();
}

// Quotes a word for the shell that reads an onnode command. Inside single quotes a single quote is
// the one character with a meaning, so a word that holds one, or a control character, is refused
// with an empty result. Callers must test for that; an empty word gives two quotes and is not
// mistaken for a refusal.
std::string shell_quoted(const std::string& word)
{
    for (const unsigned char c : word)
        if (c == '\'' || c < 0x20 || c == 0x7f)
            return {};
    return "'" + word + "'";
}

// Reads the moment of the switch, in microseconds, from what orvane-load printed, or gives -1 when
// it finds none. A line ending in " at 1700000000.250000" gives 1700000000250000. The fraction is
// read as a plain number, so it must have six digits: ".25" would count as 25 microseconds.
long long switched_at(const std::string& text)
{
    const std::string mark = "Committed permission map ";
    const size_t line = text.find(mark);
    if (line == std::string::npos)
        return -1;
    // The moment ends the line; a map name may hold " at " itself.
    const size_t end = text.find('\n', line);
    // Searches backwards from the end of the line. A match before `line` belongs to earlier output
    // and is rejected below.
    const size_t at = text.rfind(" at ", end == std::string::npos ? std::string::npos : end);
    long long seconds = 0, micros = 0;
    if (at == std::string::npos || at < line || std::sscanf(text.c_str() + at, " at %lld.%6lld", &seconds, &micros) != 2)
        return -1;
    return seconds * 1000000 + micros;
}

PublishReport publish(const Settings& s, const PublishOptions& o)
{
    PublishReport report;
    const sweeper::MapId id = sweeper::announced(o.size_file);
    // The name later goes into a CTDB record, which store() refuses unless it is storable; testing
    // it here stops such a map before any node has prepared it.
    if (id.name.empty() || id.generation < 0 || !storable(id.name)) {
        std::fprintf(stderr, "orvane-cluster: %s announces no map name (printable ASCII) and generation\n",
                     o.size_file.c_str());
        report.status = kUsage;
        return report;
    }
    // Returns a copy of the report as it stands, so a failure after the prepare round still
    // carries each node's outcome.
    const auto fail = [&](int status, const std::string& text) {
        std::fprintf(stderr, "orvane-cluster: %s\n", text.c_str());
        report.status = status;
        return report;
    };
    const auto cluster = fetch_cluster_map(s);
    if (!cluster)
        return fail(kUnreachable, cluster.error().text);
    // -1 stands for a cluster without a map, so a first publication passes the test below at any
    // generation. An equal generation passes too: with the cluster at 7, 6 is refused without
    // --force and 7 is published again.
    const long long cluster_generation = *cluster ? static_cast<long long>((*cluster)->generation) : -1;
    if (cluster_generation > id.generation && !o.force)
        return fail(kRefused, "generation " + std::to_string(id.generation) + " is older than the cluster's generation " +
                                  std::to_string(cluster_generation) +
                                  ": refused, nothing published (--force publishes it on purpose)");
    const auto connected = connected_nodes();
    if (!connected)
        return fail(kUnreachable, connected.error().text);
    const std::vector<unsigned>& targets = *connected;

    const std::string folder = pair_folder(s, static_cast<uint32_t>(id.generation));
    const std::string load = shell_quoted(program_folder() + "/orvane-load"), size = shell_quoted(folder + "/size.json"),
                      data = shell_quoted(folder + "/data.json");
    // `data` needs no test of its own: it differs from `size` only in a fixed file name, so both
    // are refused or neither is.
    if (load.empty() || size.empty())
        return fail(kUsage, "the paths of orvane-load and of the map folder must hold no quote");
    std::printf("orvane-cluster: publishing map \"%s\" generation %lld (the cluster's: %s) to %zu node(s)\n",
                id.name.c_str(), id.generation,
                cluster_generation < 0 ? "none" : std::to_string(cluster_generation).c_str(), targets.size());
    // Comes before the prepare round because the nodes read the pair from this folder, and a node
    // that misses the publication loads it from there later.
    if (!place_pair(o, folder))
        return fail(kUnreachable, "the pair could not be placed in the cluster's map folder " + s.map_folder);

    const std::string options = " --timeout " + std::to_string(o.timeout) + (o.force ? " --force" : "");
    const auto prepared = run_on_nodes(targets, load + options + " --prepare " + size + " " + data, o.timeout);
    std::vector<unsigned> ready;
    for (size_t i = 0; i < targets.size(); ++i) {
        // The node starts as not committed and without a switch time; the commit round fills these
        // in for the nodes that prepared.
        NodeOutcome n{targets[i], prepared[i].ok(), false, -1, trimmed(prepared[i].output)};
        if (n.prepared)
            ready.push_back(n.pnn);
        else
            std::printf("orvane-cluster: node %u did not prepare the map:\n%s\n", n.pnn, n.said.c_str());
        report.nodes.push_back(std::move(n));
    }
    // One prepared node is enough to go on. With none, the record is left alone, so the nodes that
    // serve the present map do not become stale.
    if (ready.empty())
        return fail(kRefused, "no node prepared the map; the cluster keeps its generation");
    std::printf("orvane-cluster: prepared on %zu of %zu node(s)\n", ready.size(), targets.size());

    // From here on a node that is not on this generation is stale.
    const auto state =
        store(s.database, {{kMapKey, map_record({static_cast<uint32_t>(id.generation), id.name})}});
    // Stops before any commit. While the record names another generation, check_map does not take
    // a map left prepared for the cluster's and does not commit it.
    if (!state)
        return fail(kUnreachable, state.error().text + "; the prepared maps were not committed");

    // Only nodes that prepared are asked to commit. The others are stale now that the record has
    // changed, and check_map has them load the pair from the map folder.
    const auto committed = run_on_nodes(ready, load + options + " --commit " + std::to_string(id.generation), o.timeout);
    long long first = -1, last = -1;
    size_t in_force = 0;
    for (size_t i = 0; i < ready.size(); ++i) {
        // The search cannot fail: `ready` holds only numbers taken from report.nodes.
        auto it = std::find_if(report.nodes.begin(), report.nodes.end(),
                               [&](const NodeOutcome& n) { return n.pnn == ready[i]; });
        it->committed = committed[i].ok();
        it->said = trimmed(committed[i].output);
        it->switched_us = switched_at(committed[i].output);
        if (!it->committed) {
            std::printf("orvane-cluster: node %u did not commit:\n%s\n", it->pnn, it->said.c_str());
            continue;
        }
        ++in_force;
        std::printf("orvane-cluster: node %u: in force\n", it->pnn);
        // A node whose output shows no switch time still counts as in force; it is only left out
        // of the window.
        if (it->switched_us >= 0) {
            first = first < 0 ? it->switched_us : std::min(first, it->switched_us);
            last = std::max(last, it->switched_us);
        }
    }
    // The window is the distance between the earliest and the latest switch: moments 1000 and 3500
    // give 2500 microseconds, printed as 2.500 ms. A single known moment gives 0.
    if (first >= 0)
        report.window_us = last - first;
    // Runs after the commits, when the nodes no longer need older pairs to finish this
    // publication. When the cluster had no map the second name is "-1", which matches no folder of
    // digits.
    prune(s.map_folder, {std::to_string(id.generation), std::to_string(cluster_generation)});
    std::printf("orvane-cluster: generation %lld is the cluster's; in force on %zu of %zu connected node(s)", id.generation,
                in_force, targets.size());
    if (report.window_us)
        std::printf("; their switches lay %.3f ms apart", static_cast<double>(*report.window_us) / 1000.0);
    std::printf("\n");
    // Measured against all connected nodes and not only the prepared ones: with three targets, two
    // prepared and both committed, the result is kPartly. Nodes that were not connected do not
    // count.
    report.status = in_force == targets.size() ? kPublished : kPartly;
    if (report.status == kPartly)
        std::printf("orvane-cluster: the other nodes are stale: unhealthy to CTDB until they catch up\n");
    return report;
}

int publish_groupmap(const Settings& s, const std::string& description, int timeout)
{
    const std::string tools = program_folder();
    const std::string text_path = s.map_folder + "/" + kGroupMapDescription, map_path = s.map_folder + "/" + kGroupMap;
    // The quoted forms go into the onnode command. The run on this node passes its arguments as a
    // list and takes the plain paths.
    const std::string tool = shell_quoted(tools + "/orvane-groupmap"), text = shell_quoted(text_path);
    if (tool.empty() || text.empty()) {
        std::fprintf(stderr, "orvane-cluster: the paths of orvane-groupmap and of the map folder must hold no quote\n");
        return kUsage;
    }
    std::error_code error;
    fs::create_directories(s.map_folder, error);
    // Checked and made here first: a description that does not make a map
    // reaches no node. Beside the cluster's files, then renamed over them.
    const std::string text_new = text_path + ".new", map_new = map_path + ".new";
    if (!fs::copy_file(description, text_new, fs::copy_options::overwrite_existing, error)) {
        std::fprintf(stderr, "orvane-cluster: cannot copy %s into %s: %s\n", description.c_str(), s.map_folder.c_str(),
                     error.message().c_str());
        return kUnreachable;
    }
    CommandResult made;
    try {
        // With --output the tool writes the map beside the cluster's files; without it, as in the
        // runs on the nodes below, it writes the node's own group map.
        made = run_command({tools + "/orvane-groupmap", "--output", map_new, text_new});
    } catch (const std::exception& e) {
        made.output = e.what();
    }
    if (!made.ok()) {
        std::fprintf(stderr, "orvane-cluster: the group map was not published:\n%s", made.output.c_str());
        fs::remove(text_new, error);
        fs::remove(map_new, error);
        // Status 1 from the tool is passed on as a refusal of the description; other failures are
        // reported as kUnreachable.
        return made.status == 1 ? kRefused : kUnreachable;
    }
    // The two files must belong together: the monitor's check compares a node's map with map_path
    // and remakes a differing one from text_path.
    fs::rename(map_new, map_path, error);
    if (!error)
        fs::rename(text_new, text_path, error);
    if (error) {
        std::fprintf(stderr, "orvane-cluster: cannot place the group map in %s: %s\n", s.map_folder.c_str(),
                     error.message().c_str());
        return kUnreachable;
    }
    const auto connected = connected_nodes();
    if (!connected) {
        std::fprintf(stderr, "orvane-cluster: %s\n", connected.error().text.c_str());
        return kUnreachable;
    }
    const std::vector<unsigned>& targets = *connected;
    // Each node makes its map from the description in the map folder, so that folder must be
    // readable under the same path on every target.
    const auto written = run_on_nodes(targets, tool + " " + text, timeout);
    size_t done = 0;
    for (size_t i = 0; i < targets.size(); ++i) {
        if (written[i].ok()) {
            ++done;
            std::printf("orvane-cluster: node %u: group map written\n", targets[i]);
        } else {
            std::printf("orvane-cluster: node %u did not write the group map:\n%s\n", targets[i],
                        trimmed(written[i].output).c_str());
        }
    }
    std::printf("orvane-cluster: the group map is written on %zu of %zu connected node(s)\n", done, targets.size());
    // A node that failed here is not tried again by this run; the monitor's check finds its map
    // different and, when catching up, writes it then.
    return done == targets.size() ? kPublished : kPartly;
}

}  // namespace orvane::cluster
