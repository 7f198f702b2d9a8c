// SMB workloads against shares of one smbd that differ only in their "vfs
// objects": none (plain), orvane_mac, and Samba's full_audit logging every
// operation. The module works as installed: the real daemon runs, a
// permission map is published and the user is a power user with full
// access to the folders the workloads use (Shared/bench, Shared/big and
// Shared/nbench).
//
// Modes (--mode):
//   sequential  bench/smb's smbclient workload (smbclient_workload.h) on the
//               three shares in turn, in an order that rotates every round,
//               so that drifting load and cache warmth spread over all
//               three; the time of each phase and its ratio to plain, the
//               CPU of the workers, and the ratio of a round's worker CPU
//               to plain's in the same round (median, min and max).
//               --compare names the shares beside plain (all by default).
//   paired      the same workload on plain and on each compared share at
//               the same time, phase by phase: whatever else the machine
//               does slows both alike. The ratio of each round, then the
//               median, min and max over rounds.
//   netbench    Samba's NetBench load (netbench.h) with N clients on plain
//               and on a compared share at the same time; throughput of
//               each, the ratio per round, the median, min and max.
//   syscalls    system calls of the smbd worker per NetBench operation on
//               each share, one share at a time (syscall_count.h), with the
//               system calls whose count per operation differs most; with
//               --workload smbclient, per command of each smbclient phase
//               (a listed entry in the list phase).
//   soak        sessions that stay connected for minutes (--minutes, 3;
//               --sessions, 4; --keep DIR for the transcripts) while maps
//               and group maps keep changing
//               (soak.h): wrong allows and refusals, lost and extra change
//               events, worker crashes, and the workers' memory beside a
//               plain share's.
//   torture     an smbtorture SMB2 suite (--suite, vfs.fruit by default) on
//               a share that stacks the module above fruit and on a plain
//               fruit share, both under Shared (torture.h); the outcome of
//               each subtest on both, and those that differ.
// Nothing is asserted: the bench prints figures to quote.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "appliance.h"
#include "netbench.h"
#include "smbclient_workload.h"
#include "syscall_count.h"
#include "soak.h"
#include "torture.h"
#include "test_users.h"
#include "wait.h"

namespace fs = std::filesystem;
using namespace orvane::test;
using namespace orvane::bench;

namespace {

struct Settings {
    std::string mode = "sequential";
    int rounds = 0;  // 0: the mode's default
    SmbclientWorkload workload;
    std::string phases;                          // ",mkdir,put," to run only those; empty for all
    std::vector<int> clients = {2, 8};           // netbench
    int seconds = 15;                            // netbench: time limit of each run
    std::vector<std::string> compare = {"orvane_mac"};  // paired, netbench, syscalls
    bool compare_given = false;  // sequential compares every share unless told
    long ops = 20000;                            // syscalls
    std::string counted = "netbench";            // syscalls: the workload counted, netbench or smbclient
    std::string loadfile = "/usr/share/dbench/client.txt";
    std::string suite = "vfs.fruit";  // torture
    SoakSettings soak;
};

std::vector<std::string> split(const std::string& text)
{
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty())
            out.push_back(item);
    return out;
}

bool wanted(const Settings& s, const std::string& phase)
{
    return s.phases.empty() || s.phases.find("," + phase + ",") != std::string::npos;
}

struct Spread {
    double median = 0, min = 0, max = 0;
};

Spread spread(std::vector<double> v)
{
    if (v.empty())
        return {};
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    const double median = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return {median, v.front(), v.back()};
}

std::string load_average()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

const char* label(const SmbShare& share)
{
    return share.vfs_objects.empty() ? "(none)" : share.name.c_str();
}

// CPU seconds (user and system) of the workers smbd has reaped so far: a
// session's worker ends with its session, so the difference around one
// phase is what that phase's worker spent.
double reaped_worker_cpu(pid_t smbd)
{
    std::ifstream in("/proc/" + std::to_string(smbd) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> f;
    for (std::string x; fields >> x;)
        f.push_back(x);
    // After the name: state is field 3, cutime 16 and cstime 17.
    if (f.size() < 15)
        return 0;
    return double(std::stoll(f[13]) + std::stoll(f[14])) / double(sysconf(_SC_CLK_TCK));
}

void sequential(SmbSandbox& smb, const std::vector<SmbShare>& shares, const Settings& s)
{
    const int rounds = s.rounds > 0 ? s.rounds : 2;
    std::map<std::string, std::map<std::string, double>> seconds;  // share -> phase -> total
    std::map<std::string, std::map<std::string, double>> cpu;      // share -> phase -> worker CPU seconds
    // share -> phase -> the worker CPU of each round, for the round-by-round ratio
    std::map<std::string, std::map<std::string, std::vector<double>>> cpu_by_round;
    const size_t n = shares.size();
    for (int round = 0; round < rounds; ++round) {
        for (const char* phase : kPhases) {
            if (!wanted(s, phase))
                continue;
            const std::string text = phase_script(s.workload, phase);
            for (size_t k = 0; k < n; ++k) {
                const SmbShare& share = shares[(k + static_cast<size_t>(round)) % n];
                const double cpu_before = reaped_worker_cpu(smb.smbd_pid());
                seconds[share.name][phase] += run_phase(smb, kUser1, share.name, text);
                // The worker is reaped a moment after its client has gone.
                double cpu_after = cpu_before;
                wait_until([&] { return (cpu_after = reaped_worker_cpu(smb.smbd_pid())) > cpu_before; },
                           std::chrono::seconds(2));
                cpu[share.name][phase] += cpu_after - cpu_before;
                cpu_by_round[share.name][phase].push_back(cpu_after - cpu_before);
            }
        }
        std::fprintf(stderr, "round %d of %d done\n", round + 1, rounds);
    }

    std::printf("smbclient workload, shares in turn, %d rounds, %d items\n", rounds, s.workload.items);
    std::printf("%-12s %9s %9s %9s %9s %9s %9s\n", "vfs objects", "mkdir s", "put s", "list s", "delete s", "total s",
                "ratio");
    double plain_total = 0;
    for (const char* phase : kPhases)
        plain_total += seconds["plain"][phase];
    for (const SmbShare& share : shares) {
        double total = 0;
        for (const char* phase : kPhases)
            total += seconds[share.name][phase];
        std::printf("%-12s %9.2f %9.2f %9.2f %9.2f %9.2f %9.2f\n", label(share), seconds[share.name]["mkdir"],
                    seconds[share.name]["put"], seconds[share.name]["list"], seconds[share.name]["delete"], total,
                    total / plain_total);
    }
    std::printf("\nCPU seconds of the share's workers (user and system):\n");
    for (const SmbShare& share : shares) {
        std::printf("%-12s", label(share));
        for (const char* phase : kPhases)
            std::printf(" %9.2f", cpu[share.name][phase]);
        std::printf("\n");
    }
    std::printf("\nratio of each phase to the plain share:\n");
    for (const SmbShare& share : shares) {
        std::printf("%-12s", label(share));
        for (const char* phase : kPhases) {
            if (seconds["plain"][phase] > 0)
                std::printf(" %9.2f", seconds[share.name][phase] / seconds["plain"][phase]);
            else
                std::printf(" %9s", "-");
        }
        std::printf("\n");
    }
    // The host's load moves from round to round; a round's two workers run
    // close together, so their ratio is steadier than the ratio of totals.
    std::printf("\nworker CPU ratio to the plain share, round by round (median  min  max):\n");
    for (const SmbShare& share : shares) {
        if (share.name == "plain")
            continue;
        for (const char* phase : kPhases) {
            const std::vector<double>& plain_cpu = cpu_by_round["plain"][phase];
            const std::vector<double>& share_cpu = cpu_by_round[share.name][phase];
            std::vector<double> ratios;
            for (size_t r = 0; r < plain_cpu.size() && r < share_cpu.size(); ++r)
                if (plain_cpu[r] > 0)
                    ratios.push_back(share_cpu[r] / plain_cpu[r]);
            if (ratios.empty())
                continue;
            const Spread sp = spread(ratios);
            std::printf("%-12s %-7s %6.3f %6.3f %6.3f  (%zu rounds)\n", label(share), phase, sp.median, sp.min, sp.max,
                        ratios.size());
        }
    }
}

void paired(SmbSandbox& smb, const Settings& s)
{
    const int rounds = s.rounds > 0 ? s.rounds : 5;
    std::printf("smbclient workload, plain and the compared share at the same time, %d rounds, %d items\n", rounds,
                s.workload.items);
    for (const std::string& other : s.compare) {
        std::map<std::string, std::vector<double>> ratios;  // phase (and "total") -> ratio of each round
        std::printf("\n%s / plain, time ratio per phase\n%-6s", other.c_str(), "round");
        for (const char* phase : kPhases)
            if (wanted(s, phase))
                std::printf(" %9s", phase);
        std::printf(" %9s\n", "total");
        for (int round = 0; round < rounds; ++round) {
            double plain_total = 0, other_total = 0;
            std::printf("%-6d", round + 1);
            for (const char* phase : kPhases) {
                if (!wanted(s, phase))
                    continue;
                const std::string text = phase_script(s.workload, phase);
                double plain_s = 0, other_s = 0;
                std::thread a([&] { plain_s = run_phase(smb, kUser1, "plain", text); });
                std::thread b([&] { other_s = run_phase(smb, kUser1, other, text); });
                a.join();
                b.join();
                plain_total += plain_s;
                other_total += other_s;
                ratios[phase].push_back(other_s / plain_s);
                std::printf(" %9.2f", other_s / plain_s);
            }
            ratios["total"].push_back(other_total / plain_total);
            std::printf(" %9.2f   (plain %.2f s, %s %.2f s)\n", other_total / plain_total, plain_total,
                        other.c_str(), other_total);
            std::fflush(stdout);
        }
        for (const char* stat : {"median", "min", "max"}) {
            std::printf("%-6s", stat);
            for (const char* phase : kPhases) {
                if (!wanted(s, phase))
                    continue;
                const Spread sp = spread(ratios[phase]);
                std::printf(" %9.2f", std::strcmp(stat, "median") == 0 ? sp.median
                                      : std::strcmp(stat, "min") == 0  ? sp.min
                                                                       : sp.max);
            }
            const Spread sp = spread(ratios["total"]);
            std::printf(" %9.2f\n", std::strcmp(stat, "median") == 0 ? sp.median
                                    : std::strcmp(stat, "min") == 0  ? sp.min
                                                                     : sp.max);
        }
    }
}

void netbench(SmbSandbox& smb, const Settings& s, const std::string& scratch)
{
    const int rounds = s.rounds > 0 ? s.rounds : 5;
    // One placed copy per share: both runs read their own file.
    std::map<std::string, std::string> loadfiles;
    for (const std::string& share : std::vector<std::string>{"plain", "orvane_mac", "full_audit"}) {
        loadfiles[share] = scratch + "/client-" + share + ".txt";
        placed_loadfile(s.loadfile, loadfiles[share]);
    }
    std::printf("NetBench (smbtorture bench.nbench, %s), %d s per run, plain and the compared share at the same time\n",
                s.loadfile.c_str(), s.seconds);
    for (const std::string& other : s.compare) {
        for (int clients : s.clients) {
            std::printf("\n%s / plain, %d clients each\n%-6s %12s %12s %8s %18s\n", other.c_str(), clients, "round",
                        "plain MB/s", "other MB/s", "ratio", "status warnings");
            std::vector<double> ratios;
            for (int round = 0; round < rounds; ++round) {
                NetbenchResult plain_r, other_r;
                std::thread a([&] {
                    plain_r = run_netbench(smb, {"plain", kUser1, loadfiles["plain"], clients, s.seconds});
                });
                std::thread b([&] {
                    other_r = run_netbench(smb, {other, kUser1, loadfiles[other], clients, s.seconds});
                });
                a.join();
                b.join();
                for (const auto& [name, r] : {std::pair<std::string, const NetbenchResult&>{"plain", plain_r},
                                              std::pair<std::string, const NetbenchResult&>{other, other_r}}) {
                    if (!r.ok) {
                        std::fprintf(stderr, "NetBench failed on share %s:\n%s\n", name.c_str(),
                                     r.output.substr(r.output.size() > 4000 ? r.output.size() - 4000 : 0).c_str());
                        std::exit(1);
                    }
                }
                const double ratio = other_r.mb_per_sec / plain_r.mb_per_sec;
                ratios.push_back(ratio);
                std::printf("%-6d %12.2f %12.2f %8.3f %9d / %-6d\n", round + 1, plain_r.mb_per_sec,
                            other_r.mb_per_sec, ratio, plain_r.warnings, other_r.warnings);
                std::fflush(stdout);
            }
            const Spread sp = spread(ratios);
            std::printf("%s / plain, %d clients: median %.3f  min %.3f  max %.3f  (%d rounds)\n", other.c_str(),
                        clients, sp.median, sp.min, sp.max, rounds);
        }
    }
}

double per_op(const SyscallCount& c, const std::string& name)
{
    auto it = c.calls.find(name);
    return it == c.calls.end() ? 0.0 : double(it->second) / c.operations;
}

// Calls per operation of each share, then the system calls whose count per
// operation differs most from plain.
void print_counts(const std::vector<std::string>& shares, std::map<std::string, SyscallCount>& counts,
                  const char* operation, size_t top)
{
    const SyscallCount& p = counts["plain"];
    for (const std::string& share : shares) {
        const SyscallCount& c = counts[share];
        std::printf("%-12s %10ld calls / %ld %ss = %6.2f per %s (%.2fx plain)\n", share.c_str(), c.total,
                    c.operations, operation, double(c.total) / c.operations, operation,
                    (double(c.total) / c.operations) / (double(p.total) / p.operations));
    }
    for (size_t k = 1; k < shares.size(); ++k) {
        const SyscallCount& o = counts[shares[k]];
        std::map<std::string, bool> names;
        for (const auto& [name, n] : p.calls)
            names[name] = true;
        for (const auto& [name, n] : o.calls)
            names[name] = true;
        std::vector<std::pair<double, std::string>> diffs;
        for (const auto& [name, unused] : names)
            diffs.emplace_back(per_op(o, name) - per_op(p, name), name);
        std::sort(diffs.begin(), diffs.end(),
                  [](const auto& a, const auto& b) { return std::fabs(a.first) > std::fabs(b.first); });
        std::printf("per %s, the largest differences (%s - plain):\n%-18s %9s %9s %9s\n", operation,
                    shares[k].c_str(), "system call", "plain", shares[k].c_str(), "diff");
        for (size_t i = 0; i < diffs.size() && i < top; ++i) {
            const std::string& name = diffs[i].second;
            std::printf("%-18s %9.3f %9.3f %+9.3f\n", name.c_str(), per_op(p, name), per_op(o, name),
                        diffs[i].first);
        }
        // The calls the module's own work shows in, whatever their rank:
        // statuses, identity switches and the staging semaphore.
        std::printf("per %s, the module's own kinds of work (plain / %s):", operation, shares[k].c_str());
        for (const char* name : {"newfstatat", "statx", "setresuid", "getresuid", "semtimedop", "semop"})
            if (per_op(o, name) > 0 || per_op(p, name) > 0)
                std::printf(" %s %.3f / %.3f", name, per_op(p, name), per_op(o, name));
        std::printf("\n");
    }
}

[[noreturn]] void count_failed(const std::string& share, const SyscallCount& c)
{
    std::fprintf(stderr, "%s: %s\n", share.c_str(), c.failure.c_str());
    std::exit(1);
}

void syscalls(SmbSandbox& smb, const Settings& s, const std::string& scratch)
{
    std::vector<std::string> shares = {"plain"};
    shares.insert(shares.end(), s.compare.begin(), s.compare.end());
    std::map<std::string, SyscallCount> counts;
    for (const std::string& share : shares) {
        std::fprintf(stderr, "counting the system calls of a worker on %s\n", share.c_str());
        SyscallCount c = count_syscalls(smb, share, kUser1, s.loadfile, s.ops, scratch);
        if (!c.ok)
            count_failed(share, c);
        counts[share] = c;
    }
    std::printf("system calls of one smbd worker per NetBench operation (first %ld operations of %s, one client)\n",
                s.ops, s.loadfile.c_str());
    print_counts(shares, counts, "operation", 15);
}

// The smbclient workload's phases, each under strace on each share in turn.
// A phase's count includes its session's set-up, spread over its commands.
void smbclient_syscalls(SmbSandbox& smb, const Settings& s, const std::string& scratch)
{
    std::vector<std::string> shares = {"plain"};
    shares.insert(shares.end(), s.compare.begin(), s.compare.end());
    const SmbclientWorkload& w = s.workload;
    std::printf("system calls of smbd per smbclient command (%d items; a listed entry in the list phase)\n", w.items);
    for (const char* phase : kPhases) {
        if (!wanted(s, phase))
            continue;
        const long operations = std::strcmp(phase, "list") == 0     ? long(w.listings) * w.listing_entries
                                : std::strcmp(phase, "delete") == 0 ? 2L * w.items
                                                                    : w.items;
        const std::string text = phase_script(w, phase);
        std::map<std::string, SyscallCount> counts;
        for (const std::string& share : shares) {
            std::fprintf(stderr, "counting the system calls of %s on %s\n", phase, share.c_str());
            SyscallCount c = count_worker_syscalls(smb, share + "-" + phase, scratch, [&] {
                run_phase(smb, kUser1, share, text);
                return std::string();
            });
            if (!c.ok)
                count_failed(share, c);
            c.operations = operations;
            counts[share] = c;
        }
        std::printf("\n%s\n", phase);
        print_counts(shares, counts, "command", 10);
    }
}

int usage(const char* argv0)
{
    std::fprintf(stderr,
                 "usage: %s [--mode sequential|paired|netbench|syscalls|soak|torture] [--rounds N]\n"
                 "  sequential, paired: [--items N] [--phase mkdir,put,list,delete]\n"
                 "    [--listed N] [--mapped-folders]  (the listed folder's entries; subfolders in the map)\n"
                 "  sequential, paired, netbench, syscalls: [--compare orvane_mac[,full_audit]]\n"
                 "  netbench: [--clients 2,8] [--seconds S] [--loadfile client.txt]\n"
                 "  syscalls: [--workload netbench|smbclient] [--ops N] [--loadfile client.txt]\n"
                 "  soak: [--minutes 3] [--sessions 4] [--keep DIR]\n"
                 "  torture: [--suite vfs.fruit]\n",
                 argv0);
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    Settings s;
    for (int i = 1; i < argc; ++i) {
        const bool has_value = i + 1 < argc;
        if (std::strcmp(argv[i], "--mode") == 0 && has_value) {
            s.mode = argv[++i];
        } else if (std::strcmp(argv[i], "--rounds") == 0 && has_value) {
            s.rounds = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--items") == 0 && has_value) {
            s.workload.items = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--listed") == 0 && has_value) {
            s.workload.listing_entries = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--mapped-folders") == 0) {
            s.workload.mapped_folders = true;
        } else if (std::strcmp(argv[i], "--phase") == 0 && has_value) {
            s.phases = std::string(",") + argv[++i] + ",";
        } else if (std::strcmp(argv[i], "--clients") == 0 && has_value) {
            s.clients.clear();
            for (const std::string& c : split(argv[++i]))
                s.clients.push_back(std::atoi(c.c_str()));
        } else if (std::strcmp(argv[i], "--seconds") == 0 && has_value) {
            s.seconds = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--compare") == 0 && has_value) {
            s.compare = split(argv[++i]);
            s.compare_given = true;
        } else if (std::strcmp(argv[i], "--ops") == 0 && has_value) {
            s.ops = std::atol(argv[++i]);
        } else if (std::strcmp(argv[i], "--workload") == 0 && has_value) {
            s.counted = argv[++i];
        } else if (std::strcmp(argv[i], "--loadfile") == 0 && has_value) {
            s.loadfile = argv[++i];
        } else if (std::strcmp(argv[i], "--suite") == 0 && has_value) {
            s.suite = argv[++i];
        } else if (std::strcmp(argv[i], "--minutes") == 0 && has_value) {
            s.soak.minutes = std::atof(argv[++i]);
        } else if (std::strcmp(argv[i], "--sessions") == 0 && has_value) {
            s.soak.sessions = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--keep") == 0 && has_value) {
            s.soak.keep_dir = argv[++i];
        } else {
            return usage(argv[0]);
        }
    }
    if (s.mode == "torture")
        return torture_mode(s.suite);
    if (s.mode == "soak")
        return s.soak.minutes > 0 && s.soak.sessions > 0 ? soak_mode(s.soak) : usage(argv[0]);
    if (s.mode != "sequential" && s.mode != "paired" && s.mode != "netbench" && s.mode != "syscalls")
        return usage(argv[0]);
    for (const std::string& c : s.compare)
        if (c != "orvane_mac" && c != "full_audit")
            return usage(argv[0]);
    if (s.counted != "netbench" && s.counted != "smbclient")
        return usage(argv[0]);

    SmbShare plain{"plain", "", {}};
    SmbShare orvane{"orvane_mac", "orvane_mac", {}};
    SmbShare audit{"full_audit",
                   "full_audit",
                   {{"full_audit:success", "all"},
                    {"full_audit:failure", "all"},
                    {"full_audit:prefix", "%u|%I"},
                    {"full_audit:syslog", "no"}}};
    SmbSandboxOptions options;
    options.shares = {plain, orvane, audit};
    options.users = {kUser1};
    options.log_level = "1";  // full_audit's lines go to smbd's log at level 1
    // smbtorture's NetBench client speaks SMB1 only; smbclient keeps SMB3.
    options.global_parameters = {{"server min protocol", "NT1"}};
    // Measured as installed: the workers take Samba's user ids unchecked.
    setenv("ORVANE_VERIFY_ASSUMED_IDS", "0", 1);
    Appliance appliance(options);
    SmbSandbox& smb = appliance.smb();
    appliance.set_roles({{kUser1, Role::power_user}});
    const uint32_t uid = account(kUser1)->uid;
    MapFolder big{"big", {{uid, 7}}, {}, {}};
    if (s.workload.mapped_folders)
        for (int i = 0; i < s.workload.listing_entries; ++i)
            big.children.push_back(MapFolder{listed_entry(i), {{uid, 7}}, {}, {}});
    if (!appliance.publish({{"bench", {{uid, 7}}, {}, {}}, big, {"nbench", {{uid, 7}}, {}, {}}})) {
        std::fprintf(stderr, "the permission map was not published\n");
        return 1;
    }
    for (const SmbShare& share : options.shares)
        prepare_share(smb, share.name, s.workload);
    const std::string scratch = smb.root() + "/bench";
    fs::create_directories(scratch);

    std::printf("load average at start: %s (%u CPUs)\n", load_average().c_str(), std::thread::hardware_concurrency());
    if (s.mode == "sequential") {
        std::vector<SmbShare> shares = options.shares;
        if (s.compare_given)
            std::erase_if(shares, [&](const SmbShare& share) {
                return share.name != "plain" && std::find(s.compare.begin(), s.compare.end(), share.name) == s.compare.end();
            });
        sequential(smb, shares, s);
    }
    else if (s.mode == "paired")
        paired(smb, s);
    else if (s.mode == "netbench")
        netbench(smb, s, scratch);
    else if (s.counted == "smbclient")
        smbclient_syscalls(smb, s, scratch);
    else
        syscalls(smb, s, scratch);
    std::printf("load average at end: %s\n", load_average().c_str());
    return 0;
}
