/*
 * Starts a scratch daemon and then an smbd under chosen environment variables, and lets a test
 * change roles, the permission map and the refresh marker while connections are open. A map
 * travels as JSON text plus a size record: one walk over the folders yields both, and publish
 * polls until the current table index has flipped. Role and marker changes go through dated files
 * below the daemon's root. What the workers leave is read back from the pending_ files of the
 * staging and audit directories. The free functions run smbclient in phases, parse its output and
 * turn a script into a question for orvane-why.
 */
#include "appliance.h"

#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <stdexcept>

#include "groupmap_builder.h"
#include "map_load.h"
#include "orvane/map_slots.h"
#include "test_users.h"

namespace fs = std::filesystem;

namespace orvane::test {
namespace {

// Totals for the size record, gathered while the JSON is written so that the two agree. Publishing
// one folder Sales with one user entry gives 4 folders (root, Shared, Sales, Private), 1 ACE and 2
// + 7 + 6 + 8 = 23 name bytes.
struct MapCounts {
    uint32_t folders = 0;
    uint32_t aces = 0;
    uint32_t name_bytes = 0;
};

// Gives the inside of a JSON object without its braces, so an empty list yields {} at the caller.
// The pairs (1000, 7) and (1001, 1) become "1000": 7, "1001": 1.
std::string entries(const std::vector<std::pair<uint32_t, int>>& list)
{
    std::string out;
    for (const auto& [id, mask] : list)
        out += (out.empty() ? "\"" : ", \"") + std::to_string(id) + "\": " + std::to_string(mask);
    return out;
}

// Writes a folder before its children, depth first. The counts are added to and not reset, so the
// caller passes a fresh MapCounts. Names go between quotes unescaped and must hold no quote or
// backslash.
std::string folder_json(const MapFolder& f, MapCounts& counts)
{
    counts.folders += 1;
    counts.aces += static_cast<uint32_t>(f.users.size() + f.groups.size());
    counts.name_bytes += static_cast<uint32_t>(f.name.size() + 1);
    std::string out = "{\"DIR\": \"" + f.name + "\", \"ACL\": [{\"NUMUSERS\": " + std::to_string(f.users.size()) +
                      "}, {\"NUMGROUPS\": " + std::to_string(f.groups.size()) + "}, {\"USERS\": {" +
                      entries(f.users) + "}}, {\"GROUPS\": {" + entries(f.groups) +
                      "}}], \"CHILDREN\": [{\"NUMCHILDREN\": " + std::to_string(f.children.size()) + "}";
    // NUMCHILDREN is already the first element of the array, so each child can bring its own
    // leading comma and a leaf still closes as valid JSON.
    for (const MapFolder& c : f.children)
        out += ", " + folder_json(c, counts);
    return out + "]}";
}

// The temporary file lies in the same directory, so the rename replaces the target in one step and
// a reader opening the path finds the old file or the new one, whole. If the callback throws, the
// old file stays in place.
void write_replacing(const std::string& path, const std::function<void(const std::string&)>& write)
{
    const std::string tmp = path + ".new";
    write(tmp);
    fs::rename(tmp, path);
}

// Markers count by modification time against each connection's last
// refresh, in whole seconds: an old date leaves current connections alone,
// one a little ahead reaches them all.
void date(const std::string& path, time_t when)
{
    const timeval times[2] = {{when, 0}, {when, 0}};
    // utimes does not create a file: the path must exist before it can be dated.
    if (utimes(path.c_str(), times) != 0)
        throw std::runtime_error("cannot date " + path);
}

}  // namespace

// The order is fixed: smbd inherits the environment as it stands when it starts, the group map and
// marker need the daemon's root, and both files must be there before the first connection looks
// for them.
Appliance::Appliance(SmbSandboxOptions options, const std::string& libvfs)
{
    // The workers check every user id the module takes from Samba against
    // the kernel's, unless the caller chose (a bench leaves them unchecked).
    const char* verify = std::getenv("ORVANE_VERIFY_ASSUMED_IDS");
    // The values are copied into strings here because the setenv calls below may invalidate a
    // pointer that getenv returned.
    const std::pair<const char*, std::string> env[] = {
        {"ORVANE_LIBVFS", libvfs.empty() ? ORVANE_LIBVFS_PATH : libvfs},
        {"ORVANE_VERIFY_ASSUMED_IDS", verify != nullptr ? verify : "1"}};
    for (const auto& [name, value] : env) {
        const char* old = std::getenv(name);
        // The single byte \x01 records a variable that was unset, as distinct from one set to
        // nothing; the destructor turns it back into unsetenv.
        saved_env_.emplace_back(name, old != nullptr ? old : std::string("\x01"));
        setenv(name, value.c_str(), 1);
    }
    // The daemon first: workers take their configuration from its block.
    daemon_ = std::make_unique<SweeperSandbox>();
    const CommandResult started = daemon_->start();
    if (started.exit_code != 0)
        throw std::runtime_error("the sweeper daemon did not start: " + started.output + daemon_->log());
    set_roles({});
    const std::string marker = daemon_->root.at("etc/orvane/permission_refresh");
    std::ofstream(marker) << "";
    date(marker, time(nullptr) - 60);
    // The default users are the same three that set_roles writes into the group map.
    if (options.users.empty())
        options.users = {kUser1, kUser2, kComputer};
    smb_ = std::make_unique<SmbSandbox>(std::move(options));
}

// Stops smbd before the daemon its workers depend on. The explicit resets also make sure that both
// are gone before the environment changes back; left to the members' own destruction, they would
// go after it.
Appliance::~Appliance()
{
    smb_.reset();
    daemon_.reset();
    for (const auto& [name, value] : saved_env_) {
        if (value == "\x01")
            unsetenv(name.c_str());
        else
            setenv(name.c_str(), value.c_str(), 1);
    }
}

// Builds the whole map anew from the three test users, so a role given in an earlier call does not
// carry over and a name outside the three is ignored. Role::standard and no entry come to the
// same: an empty group list.
void Appliance::set_roles(const std::map<std::string, Role>& roles)
{
    GroupMapSpec spec;
    spec.reserved = {{"orvane-admins", kAdminsGid}, {"orvane-powerusers", kPowerUsersGid}};
    for (const char* user : {kUser1, kUser2, kComputer}) {
        std::vector<uint32_t> groups;
        auto it = roles.find(user);
        if (it != roles.end() && it->second == Role::admin)
            groups.push_back(kAdminsGid);
        if (it != roles.end() && it->second == Role::power_user)
            groups.push_back(kPowerUsersGid);
        spec.users.emplace_back(user, groups);
    }
    // Replaced whole, as its producer does: a worker that has the old map
    // mapped keeps reading it. Dated before it is renamed into place, so
    // that workers see the new map and its date as one change; the date is
    // older than the current connections, which must see it all the same.
    const std::string path = daemon_->root.at("etc/orvane/groupmap_refresh");
    // A rename keeps the modification time, so the date given to the temporary file is the one the
    // final path shows.
    change_marker([&] {
        write_replacing(path, [&](const std::string& tmp) {
            write_groupmap(tmp, spec);
            date(tmp, time(nullptr) - 60);
        });
    });
}

bool Appliance::publish(const std::vector<MapFolder>& shared)
{
    const MapFolder root{"/", {}, {}, {MapFolder{"Shared", {}, {}, shared}, MapFolder{"Private", {}, {}, {}}}};
    MapCounts counts;
    // Must run before size_json, which reads the counts this walk fills in. The outer NUMCHILDREN
    // is 1 for the single root.
    const std::string data = "[{\"NUMCHILDREN\": 1}, " + folder_json(root, counts) + "]";
    const std::string name = "map" + std::to_string(++published_);
    auto [size_path, data_path] =
        daemon_->write_pair(name, size_json(counts.folders, counts.aces, counts.name_bytes, name), data);
    // Read before the load is sent: afterwards the index might have flipped already and the wait
    // would look for the wrong one. The index alternates between 0 and 1, so from 0 the wait is
    // for 1 - 0 = 1, and from 1 for 0.
    const int before = get_current_perm_table_index();
    if (!daemon_->send_load(size_path, data_path))
        return false;
    return SweeperSandbox::wait_for([before] { return get_current_perm_table_index() == 1 - before; });
}

void Appliance::touch_permission_marker()
{
    // With a connection made in second 100 and the marker touched in that same second, 102 is
    // later than 100 where the present time would not be.
    change_marker([&] { date(daemon_->root.at("etc/orvane/permission_refresh"), time(nullptr) + 2); });
}

// Each poll rereads every file into a cleared list, so ready judges a full set without duplicates.
// The result of the wait is dropped: after a timeout the caller gets the last events read and must
// check them itself.
std::vector<ChangeEvent> Appliance::change_events(const std::function<bool(const std::vector<ChangeEvent>&)>& ready)
{
    std::vector<ChangeEvent> events;
    auto read_all = [&] {
        events.clear();
        for (const std::string& file : files_with_prefix(daemon_->staging_dir(), "pending_")) {
            const std::vector<ChangeEvent> in_file = read_change_events(file);
            events.insert(events.end(), in_file.begin(), in_file.end());
        }
        return ready(events);
    };
    SweeperSandbox::wait_for(read_all);
    return events;
}

std::vector<AuditRecord> Appliance::audit_records() const
{
    std::vector<AuditRecord> records;
    for (const std::string& file : files_with_prefix(daemon_->audit_dir(), "pending_")) {
        const std::vector<AuditRecord> in_file = read_audit_records(file);
        records.insert(records.end(), in_file.begin(), in_file.end());
    }
    return records;
}

bool Appliance::wait_for_audit(const std::string& suffix) const
{
    return SweeperSandbox::wait_for([&] {
        for (const AuditRecord& r : audit_records()) {
            // The size check comes first because the subtraction is unsigned and would wrap for a
            // path shorter than the suffix.
            if (r.path.size() >= suffix.size() && r.path.compare(r.path.size() - suffix.size(), suffix.size(), suffix) == 0)
                return true;
        }
        return false;
    });
}

std::vector<std::string> listed_names(const std::string& smbclient_output)
{
    // "  name   D   0  Mon Jan  1 00:00:00 2024": two spaces, the name, then
    // the attribute letters and the size after a run of blanks.
    std::vector<std::string> names;
    std::istringstream in(smbclient_output);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("  ", 0) != 0 || line.find("blocks of size") != std::string::npos)
            continue;
        // Searching from position 2 keeps the indent out of the match. Single blanks inside a name
        // survive: "  a b.txt   N" ends at 9 and gives the 7 characters "a b.txt".
        const size_t end = line.find("   ", 2);
        if (end == std::string::npos)
            continue;
        std::string name = line.substr(2, end - 2);
        if (name != "." && name != "..")
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string xattr(const std::string& path, const std::string& name)
{
    char value[256];
    const ssize_t n = getxattr(path.c_str(), name.c_str(), value, sizeof value);
    if (n < 0)
        return "<none>";
    return std::string(value, static_cast<size_t>(n));
}

// Test and client shake hands through files in the client directory: waitN.sh creates readyN and
// sleeps until goN exists, while this side waits for readyN, runs between[N] and creates goN.
// `between` needs at least one entry fewer than `phases`.
std::vector<std::string> session_in_phases(SmbSandbox& smb, const char* user, const std::vector<std::string>& phases,
                                           const std::vector<std::function<void()>>& between, const std::string& share,
                                           const std::string& protocol)
{
    const fs::path dir = smb.client_dir();
    std::string script;
    for (size_t i = 0; i < phases.size(); ++i) {
        // An unknown command: smbclient reports it in its own output, in
        // order with what the phase printed.
        script += phases[i] + "\n@@phase" + std::to_string(i) + "@@\n";
        if (i + 1 < phases.size()) {
            const std::string ready = "ready" + std::to_string(i), go = "go" + std::to_string(i);
            // Leftovers of an earlier session would break the handshake: an old go file lets the
            // client through at once, an old ready file starts the change before its phase is
            // done.
            fs::remove(dir / ready);
            fs::remove(dir / go);
            std::ofstream(dir / ("wait" + std::to_string(i) + ".sh"))
                << "touch " << ready << "\nwhile [ ! -e " << go << " ]; do sleep 0.05; done\n";
            script += "! sh wait" + std::to_string(i) + ".sh\n";
        }
    }
    auto client = std::async(std::launch::async, [&] { return smb.smbclient(user, script, share, protocol); });
    for (size_t i = 0; i + 1 < phases.size(); ++i) {
        const fs::path ready = dir / ("ready" + std::to_string(i));
        // A session that failed early never creates its ready file. The remaining changes are then
        // skipped, and the output collected below shows what happened.
        if (!SweeperSandbox::wait_for([&] { return fs::exists(ready); }, std::chrono::seconds(60)))
            break;
        between[i]();
        std::ofstream(dir / ("go" + std::to_string(i))) << "";
    }
    const std::string output = client.get().output;
    std::vector<std::string> out;
    size_t from = 0;
    // Yields one entry per phase whatever happened: a missing mark gives its phase all the
    // remaining output and leaves the later ones empty. Text after a mark on its line falls to the
    // next phase.
    for (size_t i = 0; i < phases.size(); ++i) {
        const std::string mark = "@@phase" + std::to_string(i) + "@@";
        const size_t at = output.find(mark, from);
        out.push_back(output.substr(from, at == std::string::npos ? std::string::npos : at - from));
        from = at == std::string::npos ? output.size() : at + mark.size();
    }
    return out;
}

namespace {

std::string trimmed(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t");
    const size_t last = text.find_last_not_of(" \t");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// An empty folder means the share's root: ("", "") gives ".", ("Shared", "") gives "Shared" and
// ("Shared", "Work") gives "Shared/Work".
std::string joined(const std::string& folder, const std::string& name)
{
    if (name.empty() || name == ".")
        return folder.empty() ? "." : folder;
    return folder.empty() ? name : folder + "/" + name;
}

}  // namespace

// Commands are split at semicolons and words at blanks, without regard to quotes. An empty result
// with `failure` empty means the question was not put; with text in it, the tool itself failed.
std::optional<bool> why_allows(const std::string& share_dir, const std::string& user, const std::string& commands,
                               std::string& failure)
{
    failure.clear();
    std::string cwd;
    std::string session_user = user;
    std::vector<std::vector<std::string>> actions;
    std::istringstream script(commands);
    for (std::string command; std::getline(script, command, ';');) {
        std::istringstream in(trimmed(command));
        std::vector<std::string> words;
        for (std::string w; in >> w;)
            words.push_back(w);
        if (words.empty())
            continue;
        // Steps add up: "cd shared; cd work; ls" takes cwd from "" to "shared" to "shared/work"
        // and asks for list on that.
        if (words[0] == "cd" && words.size() == 2)
            cwd = joined(cwd, words[1]);
        else if (words[0] == "logon" && words.size() == 3)
            session_user = words[1];  // what follows is that session's
        else
            actions.push_back(words);
    }
    // One verdict cannot answer for two actions, as the first may change what the second meets.
    if (actions.size() != 1)
        return std::nullopt;
    const std::vector<std::string>& a = actions[0];
    const auto stream = [](const std::string& name) { return name.find(':') != std::string::npos; };
    std::vector<std::string> why;
    // Word counts are part of each match, so a form with an extra option, such as rename with a
    // trailing -f, is not asked about. For put the remote name is the third word, for get the
    // second.
    if (a[0] == "ls" && a.size() == 1)
        why = {"list", joined(cwd, "")};
    else if (a[0] == "get" && a.size() >= 2)
        why = {"read", joined(cwd, a[1])};
    else if (a[0] == "put" && a.size() == 3)
        why = {"write", joined(cwd, a[2])};
    else if (a[0] == "allinfo" && a.size() == 2)
        why = {"stat", joined(cwd, a[1])};
    else if (a[0] == "mkdir" && a.size() == 2)
        why = {"mkdir", joined(cwd, a[1])};
    else if ((a[0] == "rm" || a[0] == "del" || a[0] == "rmdir") && a.size() == 2 && !stream(a[1]))
        why = {"delete", joined(cwd, a[1])};  // (smbclient's del of a stream lists it as a mask: no removal)
    else if (a[0] == "rename" && a.size() == 3)
        why = {"rename", joined(cwd, a[1]), joined(cwd, a[2])};
    else if ((a[0] == "setmode" && a.size() == 3) || (a[0] == "utimes" && a.size() == 6))
        why = {"setattr", joined(cwd, a[1])};
    else if (a[0] == "hardlink" && a.size() == 3)
        why = {"link", joined(cwd, a[1]), joined(cwd, a[2])};
    else
        return std::nullopt;
    std::vector<std::string> argv = {ORVANE_WHY, "--share", share_dir, session_user};
    argv.insert(argv.end(), why.begin(), why.end());
    const CommandResult r = run_command(argv);
    // Status 0 is allowed and 1 is refused; anything else must not pass for a refusal.
    if (r.exit_code != 0 && r.exit_code != 1) {
        failure = "orvane-why failed (status " + std::to_string(r.exit_code) + "):\n" + r.output;
        return std::nullopt;
    }
    return r.exit_code == 0;
}

}  // namespace orvane::test
