// The same SMB workload against three shares of one smbd that differ only in
// their "vfs objects": none, orvane_mac, and Samba's full_audit logging every
// operation. Prints the time of each phase and the ratio to the plain share.
// The module works as installed: the real daemon runs, a permission map is
// published and the user is a power user with full access to the folders
// the workload uses.
//
// Workload per share and round: mkdir of 500 folders, 500 puts of a small
// file, three listings of a 10,000-entry folder, then deleting the files and
// folders. Shares take turns within each phase, in an order that rotates
// every round, so that drifting load and cache warmth spread over all three.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "appliance.h"
#include "test_users.h"

namespace fs = std::filesystem;
using namespace orvane::test;

namespace {

// Sized so that one run takes about a minute; full_audit takes most of it.
struct Settings {
    int rounds = 2;
    int items = 500;
    int listing_entries = 10000;
    int listings = 3;
    std::string phases;  // the phases to run, comma-separated, for profiling; empty for all
};

const char* const kPhases[] = {"mkdir", "put", "list", "delete"};

std::string numbered(const char* prefix, int i)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s%05d", prefix, i);
    return buf;
}

std::string script(const Settings& s, const std::string& phase)
{
    std::string out = "cd Shared/bench\n";
    if (phase == "mkdir") {
        for (int i = 0; i < s.items; ++i)
            out += "mkdir " + numbered("d", i) + "\n";
    } else if (phase == "put") {
        for (int i = 0; i < s.items; ++i)
            out += "put small.txt " + numbered("f", i) + "\n";
    } else if (phase == "list") {
        out = "cd Shared/big\n";
        for (int i = 0; i < s.listings; ++i)
            out += "ls\n";
    } else {
        for (int i = 0; i < s.items; ++i)
            out += "rm " + numbered("f", i) + "\n";
        for (int i = 0; i < s.items; ++i)
            out += "rmdir " + numbered("d", i) + "\n";
    }
    return out;
}

double run_phase(const SmbSandbox& smb, const std::string& share, const std::string& text)
{
    auto start = std::chrono::steady_clock::now();
    SmbResult r = smb.smbclient(kUser1, text, share);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!r.ok()) {
        std::fprintf(stderr, "workload failed on share %s:\n%s\n", share.c_str(), r.output.substr(0, 2000).c_str());
        std::exit(1);
    }
    return seconds;
}

}  // namespace

int main(int argc, char** argv)
{
    Settings s;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            s.rounds = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--items") == 0 && i + 1 < argc) {
            s.items = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--phase") == 0 && i + 1 < argc) {
            s.phases = std::string(",") + argv[++i] + ",";
        } else {
            std::fprintf(stderr, "usage: %s [--rounds N] [--items N] [--phase mkdir,put,list,delete]\n", argv[0]);
            return 2;
        }
    }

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
    Appliance appliance(options);
    SmbSandbox& smb = appliance.smb();
    appliance.set_roles({{kUser1, Role::power_user}});
    const uint32_t uid = account(kUser1)->uid;
    if (!appliance.publish({{"bench", {{uid, 7}}, {}, {}}, {"big", {{uid, 7}}, {}, {}}})) {
        std::fprintf(stderr, "the permission map was not published\n");
        return 1;
    }

    std::ofstream(fs::path(smb.client_dir()) / "small.txt") << std::string(512, 'x');
    for (const SmbShare& share : options.shares) {
        const fs::path shared = fs::path(smb.share_dir(share.name)) / "Shared";
        fs::create_directories(shared / "bench");
        fs::permissions(shared / "bench", fs::perms::all);
        fs::create_directories(shared / "big");
        for (int i = 0; i < s.listing_entries; ++i)
            std::ofstream(shared / "big" / numbered("entry", i));
    }

    std::map<std::string, std::map<std::string, double>> seconds;  // share -> phase -> total
    const size_t n = options.shares.size();
    for (int round = 0; round < s.rounds; ++round) {
        for (const char* phase : kPhases) {
            if (!s.phases.empty() && s.phases.find(std::string(",") + phase + ",") == std::string::npos)
                continue;
            const std::string text = script(s, phase);
            for (size_t k = 0; k < n; ++k) {
                const SmbShare& share = options.shares[(k + static_cast<size_t>(round)) % n];
                seconds[share.name][phase] += run_phase(smb, share.name, text);
            }
        }
        std::fprintf(stderr, "round %d of %d done\n", round + 1, s.rounds);
    }

    std::printf("%-12s %9s %9s %9s %9s %9s %9s\n", "vfs objects", "mkdir s", "put s", "list s", "delete s", "total s",
                "ratio");
    double plain_total = 0;
    for (const char* phase : kPhases)
        plain_total += seconds["plain"][phase];
    for (const SmbShare& share : options.shares) {
        double total = 0;
        for (const char* phase : kPhases)
            total += seconds[share.name][phase];
        std::printf("%-12s %9.2f %9.2f %9.2f %9.2f %9.2f %9.2f\n", share.vfs_objects.empty() ? "(none)" : share.name.c_str(),
                    seconds[share.name]["mkdir"], seconds[share.name]["put"], seconds[share.name]["list"],
                    seconds[share.name]["delete"], total, total / plain_total);
    }
    std::printf("\nratio of each phase to the plain share:\n");
    for (const SmbShare& share : options.shares) {
        std::printf("%-12s", share.vfs_objects.empty() ? "(none)" : share.name.c_str());
        for (const char* phase : kPhases) {
            if (seconds["plain"][phase] > 0)
                std::printf(" %9.2f", seconds[share.name][phase] / seconds["plain"][phase]);
            else
                std::printf(" %9s", "-");
        }
        std::printf("\n");
    }
    return 0;
}
