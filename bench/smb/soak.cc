#include "soak.h"

#include <dirent.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "appliance.h"
#include "test_users.h"
#include "vfs_event.pb-c.h"

namespace fs = std::filesystem;
using namespace orvane::test;

namespace orvane::bench {
namespace {

constexpr int kFolders = 16;
constexpr int kReadOnlyFrom = 8;      // map B leaves the user only reading from this folder on
constexpr int kHiddenFrom = 12;       // and nothing at all (the folder is hidden) from this one on
constexpr double kMargin = 0.3;       // seconds around a change in which nothing is judged
constexpr double kWarmUp = 15;        // seconds before the first memory reading
constexpr int kRolePeriod = 60;       // seconds between group maps

double now_s()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);  // what `date +%s.%N` prints
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string folder_name(int f)
{
    char text[8];
    std::snprintf(text, sizeof text, "F%02d", f);
    return text;
}

enum class Op { put, get, del, list };

// What the user may do, as the maps and group maps in force say.
struct Rules {
    bool map_a = true;  // map A: everything everywhere; map B: less from kReadOnlyFrom on
    bool admin = false;
    bool allows(Op op, int folder) const
    {
        return admin || map_a || folder < (op == Op::get || op == Op::list ? kHiddenFrom : kReadOnlyFrom);
    }
};

// The rules over time: each change is a window [from, to] in which either
// may hold; between windows one set of rules holds.
class Timeline {
public:
    explicit Timeline(Rules first) { states_.push_back({0, first}); }
    double begin() const { return now_s(); }
    void end(double from, Rules now)
    {
        std::lock_guard lock(mutex_);
        const double to = now_s();
        changes_.push_back({from, to});
        states_.push_back({to, now});
    }
    // The rules that held through all of [start, end], or false when a
    // change came near it.
    bool held(double start, double end, Rules& out) const
    {
        std::lock_guard lock(mutex_);
        for (const auto& [from, to] : changes_)
            if (from - kMargin <= end && start <= to + kMargin)
                return false;
        for (auto it = states_.rbegin(); it != states_.rend(); ++it) {
            if (it->first <= start) {
                out = it->second;
                return true;
            }
        }
        return false;
    }
    size_t changes() const
    {
        std::lock_guard lock(mutex_);
        return changes_.size();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<double, double>> changes_;
    std::vector<std::pair<double, Rules>> states_;
};

struct Command {
    Command(Op op_, int folder_, std::string path_) : op(op_), folder(folder_), path(std::move(path_)) {}
    Op op;
    int folder;        // -1 for a listing of Shared
    std::string path;  // share-relative, with "/"
    bool ran = false;
    bool ok = false;
    std::set<int> listed;  // the folders a listing showed
    double start = 0, end = 0;
};

// One smbclient session: its commands, stamped by `date` between them, and
// a check after each round that ends it once the stop file exists.
struct Session {
    std::string share;
    int index = 0;
    std::vector<Command> commands;
    std::string output;
    int exit_code = 0;
};

// smbclient's own messages reach the pipe out of order with what the
// shell commands print, so the outcome of each command is read from the
// files it leaves and printed by the shell, in one write, with the time.
std::string verdict_line(const std::string& test)
{
    return "! echo \"@@ $(" + test + " && echo ok || echo no) $(date +%s.%N)\"\n";
}

std::string script_of(Session& s, const std::string& share_dir, int rounds, const std::string& stop_file)
{
    const std::string got = "got-" + std::to_string(s.index) + ".txt";
    std::string script = verdict_line("true");
    for (int k = 0; k < rounds; ++k) {
        const int f = (k * 7 + s.index * 3) % kFolders;
        const std::string folder = "Shared/" + folder_name(f);
        const std::string name = folder + "/s" + std::to_string(s.index) + "-" + std::to_string(k) + ".txt";
        s.commands.emplace_back(Op::put, f, name);
        s.commands.emplace_back(Op::get, f, folder + "/seed.txt");
        s.commands.emplace_back(Op::del, f, name);
        script += "put local.txt " + name + "\n" + verdict_line("test -e " + share_dir + "/" + name);
        script += "! rm -f " + got + "\nget " + folder + "/seed.txt " + got + "\n" + verdict_line("test -e " + got);
        script += "del " + name + "\n" + verdict_line("! test -e " + share_dir + "/" + name);
        if (k % 4 == 3) {
            s.commands.emplace_back(Op::list, -1, "Shared");
            script += "ls Shared/*\n" + verdict_line("true");
        }
        script += "! test -e " + stop_file + " && kill $PPID\n";
    }
    return script + "quit\n";
}

// The shell's lines: "@@ ok|no <time>", the first one before any command.
// smbclient prints a listing in order with them, one "  F03   D ..." line
// per folder.
void read_results(Session& s)
{
    std::istringstream in(s.output);
    size_t next = 0;
    bool started = false;
    double last = 0;
    std::set<int> listed;
    for (std::string line; std::getline(in, line) && next < s.commands.size();) {
        const size_t at = line.find("@@ ");
        if (at == std::string::npos) {
            int f = 0;
            char kind = 0;
            if (std::sscanf(line.c_str(), "  F%2d %c", &f, &kind) == 2 && kind == 'D')
                listed.insert(f);
            continue;
        }
        std::istringstream fields(line.substr(at + 3));
        std::string outcome;
        double stamp = 0;
        if (!(fields >> outcome >> stamp))
            continue;
        if (started) {
            Command& c = s.commands[next++];
            c.ran = true;
            c.start = last;
            c.end = stamp;
            c.ok = outcome == "ok";
            c.listed = listed;
        }
        listed.clear();
        started = true;
        last = stamp;
    }
}

// Resident memory (kB) of each smbd worker whose working folder lies in
// `dir`, by pid.
std::map<pid_t, long> workers_in(pid_t smbd, const std::string& dir)
{
    std::map<pid_t, long> out;
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return out;
    while (const dirent* e = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
        if (pid <= 0)
            continue;
        std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
        std::string text;
        std::getline(stat, text);
        const size_t close = text.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(text.substr(close + 1));
        std::string state;
        long ppid = 0;
        if (!(rest >> state >> ppid) || ppid != smbd)
            continue;
        std::error_code ec;
        const std::string cwd = fs::read_symlink("/proc/" + std::string(e->d_name) + "/cwd", ec).string();
        if (ec || cwd.rfind(dir, 0) != 0)
            continue;
        std::ifstream status("/proc/" + std::string(e->d_name) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmRSS:", 0) == 0)
                out[pid] = std::atol(line.c_str() + 6);
    }
    closedir(proc);
    return out;
}

using Reading = std::map<pid_t, long>;  // resident kB by worker

// The average of the workers that lived through every reading, at each
// reading: the first after the warm-up, one a minute, the last at the end.
std::string memory_line(const std::vector<Reading>& readings)
{
    std::vector<pid_t> lived;
    for (const auto& [pid, kb] : readings.front()) {
        bool everywhere = true;
        for (const Reading& r : readings)
            everywhere = everywhere && r.count(pid) != 0;
        if (everywhere)
            lived.push_back(pid);
    }
    if (lived.empty())
        return "no worker lived from the first reading to the last";
    std::vector<double> average;
    for (const Reading& r : readings) {
        long sum = 0;
        for (const pid_t pid : lived)
            sum += r.at(pid);
        average.push_back(static_cast<double>(sum) / 1024.0 / static_cast<double>(lived.size()));
    }
    char text[160];
    std::snprintf(text, sizeof text, "%zu workers, on average %.1f MiB after the warm-up, %.1f MiB at the end (%+.1f %%)",
                  lived.size(), average.front(), average.back(), 100.0 * (average.back() - average.front()) / average.front());
    std::string line = text;
    line += "\n                 by minute:";
    for (const double mib : average) {
        std::snprintf(text, sizeof text, " %.2f", mib);
        line += text;
    }
    return line;
}

size_t occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

}  // namespace

int soak_mode(const SoakSettings& settings)
{
    // A session ends by killing its smbclient, which leaves the rest of
    // its script unwritten.
    signal(SIGPIPE, SIG_IGN);
    const SmbSandboxOptions options{.shares = {SmbShare{"soak", "orvane_mac", {{"orvane:enable audit", "yes"}}},
                                               SmbShare{"plain", "", {}}},
                                    .users = {kUser1},
                                    .log_level = "1",
                                    .global_parameters = {}};
    Appliance app(options);
    SmbSandbox& smb = app.smb();
    const uint32_t uid = account(kUser1)->uid;
    const auto map = [&](bool a) {
        std::vector<MapFolder> folders;
        for (int f = 0; f < kFolders; ++f) {
            std::vector<std::pair<uint32_t, int>> users;
            if (a || f < kReadOnlyFrom)
                users.push_back({uid, 7});
            else if (f < kHiddenFrom)
                users.push_back({uid, 1});
            folders.push_back({folder_name(f), users, {}, {}});
        }
        return folders;
    };
    app.set_roles({{kUser1, Role::power_user}});
    if (!app.publish(map(true))) {
        std::fprintf(stderr, "the permission map was not published\n");
        return 1;
    }
    for (const char* share : {"soak", "plain"}) {
        for (int f = 0; f < kFolders; ++f) {
            const fs::path dir = fs::path(smb.share_dir(share)) / "Shared" / folder_name(f);
            fs::create_directories(dir);
            fs::permissions(dir, fs::perms::all);
            std::ofstream(dir / "seed.txt") << "read by every round\n";
        }
    }
    std::ofstream(fs::path(smb.client_dir()) / "local.txt") << "from the client\n";
    const std::string stop_file = smb.root() + "/soak.stop";

    const double seconds = settings.minutes * 60;
    const double deadline = now_s() + kWarmUp + seconds;
    const int rounds = static_cast<int>(seconds + kWarmUp) * 40 + 100;  // more than a session gets through
    std::printf("soak: %d sessions on the module's share and %d on a plain one, %.1f minutes after a %.0f s "
                "warm-up\n",
                settings.sessions, settings.sessions, settings.minutes, kWarmUp);
    std::fflush(stdout);

    // The changes: map A and map B in turn every 5 to 10 s, and a group
    // map every minute (administrator, then power user again).
    Timeline timeline(Rules{});
    std::atomic<bool> driving{true};
    std::thread driver([&] {
        std::mt19937 random(42);
        Rules rules;
        double next_role = now_s() + kRolePeriod;
        while (driving) {
            const auto pause = std::chrono::milliseconds(5000 + random() % 5000);
            const auto until = std::chrono::steady_clock::now() + pause;
            while (driving && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (!driving)
                break;
            double from = timeline.begin();
            rules.map_a = !rules.map_a;
            if (!app.publish(map(rules.map_a)))
                std::fprintf(stderr, "soak: a map was not published\n");
            timeline.end(from, rules);
            if (now_s() >= next_role) {
                from = timeline.begin();
                rules.admin = !rules.admin;
                app.set_roles({{kUser1, rules.admin ? Role::admin : Role::power_user}});
                timeline.end(from, rules);
                next_role += kRolePeriod;
            }
        }
    });

    std::vector<Session> sessions;
    for (const char* share : {"soak", "plain"})
        for (int i = 0; i < settings.sessions; ++i)
            sessions.push_back({share, static_cast<int>(sessions.size()), {}, {}, 0});
    std::vector<std::future<void>> running;
    for (Session& s : sessions) {
        const std::string script = script_of(s, smb.share_dir(s.share), rounds, stop_file);
        running.push_back(std::async(std::launch::async, [&s, &smb, script, seconds] {
            CommandOptions opts;
            opts.cwd = smb.client_dir();
            opts.input = script;
            opts.timeout = std::chrono::seconds(static_cast<long>(seconds) + 300);
            const CommandResult r =
                run_command({"stdbuf", "-oL", "-eL", "smbclient", "//127.0.0.1/" + s.share, "--configfile=" + smb.root() + "/smb.conf", "-p",
                             std::to_string(smb.port()), "-U", std::string(kUser1) + "%" + SmbSandbox::password(),
                             "-m", "SMB3"},
                            opts);
            s.output = r.output;
            s.exit_code = r.exit_code;
        }));
    }

    std::this_thread::sleep_for(std::chrono::duration<double>(kWarmUp));
    std::vector<Reading> soak_memory, plain_memory;
    const auto read_memory = [&] {
        soak_memory.push_back(workers_in(smb.smbd_pid(), smb.share_dir("soak")));
        plain_memory.push_back(workers_in(smb.smbd_pid(), smb.share_dir("plain")));
    };
    read_memory();
    for (double next = now_s() + 60; now_s() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (now_s() >= next && now_s() < deadline - 30) {
            read_memory();
            next += 60;
        }
    }
    read_memory();
    std::ofstream(stop_file) << "";
    for (auto& r : running)
        r.get();
    driving = false;
    driver.join();

    // Judging.
    if (!settings.keep_dir.empty()) {
        fs::create_directories(settings.keep_dir);
        for (Session& s : sessions)
            std::ofstream(fs::path(settings.keep_dir) / (s.share + std::to_string(s.index) + ".out")) << s.output;
    }
    long ran = 0, judged = 0, wrong_allows = 0, wrong_refusals = 0;
    std::map<std::string, bool> put_ok, del_ok;  // path -> outcome (the module's share)
    for (Session& s : sessions) {
        read_results(s);
        if (s.share != "soak")
            continue;
        bool last_put_ok = false;
        for (const Command& c : s.commands) {
            if (!c.ran)
                break;
            ++ran;
            if (c.op == Op::put)
                put_ok[c.path] = last_put_ok = c.ok;
            if (c.op == Op::del)  // a remove after a refused put finds nothing to remove
                del_ok[c.path] = c.ok && last_put_ok;
            Rules rules;
            if (!timeline.held(c.start, c.end, rules) || (c.op == Op::del && !last_put_ok))
                continue;
            ++judged;
            if (c.op == Op::list) {  // each folder shown that is hidden is an allow, and the reverse
                for (int f = 0; f < kFolders; ++f) {
                    const bool shown = c.listed.count(f) != 0;
                    wrong_allows += shown && !rules.allows(Op::list, f) ? 1 : 0;
                    wrong_refusals += !shown && rules.allows(Op::list, f) ? 1 : 0;
                }
                continue;
            }
            const bool allowed = rules.allows(c.op, c.folder);
            if (c.ok && !allowed)
                ++wrong_allows;
            if (!c.ok && allowed)
                ++wrong_refusals;
        }
    }

    // Change events: every put and remove that succeeded has its own, and
    // a refused one has none. The soak waits until none is missing (or the
    // wait ends), as the last ones may still be in the staging buffer.
    std::map<std::string, std::pair<bool, bool>> seen;  // path -> (created, unlinked)
    long lost = 0, extra = 0;
    const auto tally = [&](const std::vector<ChangeEvent>& events, bool name_them) {
        seen.clear();
        for (const ChangeEvent& e : events) {
            const size_t at = e.path.find("/Shared/");
            if (at == std::string::npos || e.path.find("/soak/") == std::string::npos)
                continue;
            auto& mark = seen[e.path.substr(at + 1)];
            if (e.optype == VFSEVENT__OP_TYPE__OPTYPE_CREATE)
                mark.first = true;
            if (e.optype == VFSEVENT__OP_TYPE__OPTYPE_UNLINK)
                mark.second = true;
        }
        lost = extra = 0;
        const auto judge = [&](const std::map<std::string, bool>& done, bool the_create, const char* what) {
            for (const auto& [path, ok] : done) {
                const auto mark = seen[path];
                const bool recorded = the_create ? mark.first : mark.second;
                lost += ok && !recorded ? 1 : 0;
                extra += !ok && recorded ? 1 : 0;
                if (name_them && ok != recorded)
                    std::printf("%s %s: %s\n", ok ? "lost" : "extra", what, path.c_str());
            }
        };
        judge(put_ok, true, "create");
        judge(del_ok, false, "unlink");
        return lost == 0;
    };
    tally(app.change_events([&](const std::vector<ChangeEvent>& events) { return tally(events, false); }),
          !settings.keep_dir.empty());

    const std::string log = smb.smbd_log();
    const size_t panics = occurrences(log, "PANIC");
    long gone = 0;
    for (const auto& [pid, kb] : soak_memory.front())
        gone += soak_memory.back().count(pid) == 0 ? 1 : 0;

    std::printf("commands on the module's share: %ld run, %ld judged (wholly inside one map and one group map); "
                "%zu changes of the rules\n",
                ran, judged, timeline.changes());
    std::printf("wrong allows:    %ld\n", wrong_allows);
    std::printf("wrong refusals:  %ld\n", wrong_refusals);
    std::printf("events lost:     %ld (of %zu puts and %zu removes)\n", lost, put_ok.size(), del_ok.size());
    std::printf("events extra:    %ld\n", extra);
    std::printf("worker crashes:  %zu PANIC lines, %ld workers gone before the end\n", panics, gone);
    std::printf("memory, module:  %s\n", memory_line(soak_memory).c_str());
    std::printf("memory, plain:   %s\n", memory_line(plain_memory).c_str());
    const bool clean = wrong_allows == 0 && wrong_refusals == 0 && lost == 0 && extra == 0 && panics == 0 && gone == 0;
    std::printf("%s\n", clean ? "soak: clean" : "soak: FAULTS (above)");
    return clean ? 0 : 1;
}

}  // namespace orvane::bench
