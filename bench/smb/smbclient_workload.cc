/*
 * Builds and times an smbclient workload, with the directory setup done straight on the server's
 * disk, outside SMB and outside the timing. The phases share state only through the names on the
 * share: the delete script removes what the mkdir and put scripts made, so they must run first,
 * with the same `items`. Each script goes through one timed smbclient run.
 */
#include "smbclient_workload.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace orvane::bench {
namespace {

// Pads to five digits, so ("d", 7) gives "d00007" and names sort in number order up to 99999.
std::string numbered(const char* prefix, int i)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s%05d", prefix, i);
    return buf;
}

}  // namespace

std::string listed_entry(int i) { return numbered("entry", i); }

void prepare_share(const test::SmbSandbox& smb, const std::string& share, const SmbclientWorkload& w)
{
    std::ofstream(fs::path(smb.client_dir()) / "small.txt") << std::string(512, 'x');
    const fs::path shared = fs::path(smb.share_dir(share)) / "Shared";
    fs::create_directories(shared / "bench");
    fs::permissions(shared / "bench", fs::perms::all);
    fs::create_directories(shared / "nbench");  // NetBench's tree (netbench.h)
    fs::permissions(shared / "nbench", fs::perms::all);
    fs::create_directories(shared / "big");
    for (int i = 0; i < w.listing_entries; ++i) {
        if (w.mapped_folders)
            fs::create_directories(shared / "big" / listed_entry(i));
        else
            std::ofstream(shared / "big" / listed_entry(i));
    }
}

std::string phase_script(const SmbclientWorkload& w, const std::string& phase)
{
    std::string out = "cd Shared/bench\n";
    if (phase == "mkdir") {
        for (int i = 0; i < w.items; ++i)
            out += "mkdir " + numbered("d", i) + "\n";
    } else if (phase == "put") {
        for (int i = 0; i < w.items; ++i)
            out += "put small.txt " + numbered("f", i) + "\n";
    } else if (phase == "list") {
        // Replaces the cd to Shared/bench instead of adding to it, as the listing reads the other
        // folder.
        out = "cd Shared/big\n";
        for (int i = 0; i < w.listings; ++i)
            out += "ls\n";
    } else {
        // Any phase name not matched above also ends up here and deletes.
        for (int i = 0; i < w.items; ++i)
            out += "rm " + numbered("f", i) + "\n";
        for (int i = 0; i < w.items; ++i)
            out += "rmdir " + numbered("d", i) + "\n";
    }
    return out;
}

double run_phase(const test::SmbSandbox& smb, const std::string& user, const std::string& share,
                 const std::string& script)
{
    // The time covers the whole smbclient call, including its start and connection, not just the
    // commands.
    const auto start = std::chrono::steady_clock::now();
    const test::SmbResult r = smb.smbclient(user, script, share);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!r.ok()) {
        std::fprintf(stderr, "workload failed on share %s:\n%s\n", share.c_str(), r.output.substr(0, 2000).c_str());
        std::exit(1);
    }
    return seconds;
}

}  // namespace orvane::bench
