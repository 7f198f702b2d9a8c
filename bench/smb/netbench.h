// Samba's NetBench load (smbtorture's bench.nbench, an SMB1 client replaying
// dbench's client.txt) against one share of the sandbox's smbd.
//
// The load works in "\clients\clientN" at the share root, where users may
// not create folders. Both halves of that name move to "\Shared\nbench",
// a folder where the user has full rights: the names of
// the loadfile in a rewritten copy (placed_loadfile), and the folder
// smbtorture sets up and removes itself through a preloaded shim
// (nbench_shared.c). Every share gets the same placement, so the workloads
// are identical.
//
// A run fails when smbtorture stops early: it exits at the first operation
// whose outcome differs from the loadfile's (an error where success was
// recorded, or the other way round). Differing error codes are only
// warnings; they are counted.
#pragma once

#include <string>
#include <vector>

#include "process.h"
#include "smb_sandbox.h"

namespace orvane::bench {

struct NetbenchRun {
    std::string share;
    std::string user;
    std::string loadfile;  // a placed copy (placed_loadfile)
    int clients = 1;
    int seconds = 20;
};

struct NetbenchResult {
    bool ok = false;
    double mb_per_sec = 0;
    long operations = 0;  // loadfile lines done per client, as smbtorture last reported them
    int warnings = 0;     // operations whose error code differed from the loadfile's
    std::string output;   // smbtorture's output, for a failure's message
};

// The folder of the share under which the load works.
inline constexpr const char* kNetbenchFolder = "Shared/nbench";

// Writes `target`: the loadfile `source` with its "\clients" names under
// "\Shared\nbench". With `operations` > 0 only the first `operations` lines,
// then a mkdir of `clients\client1\<marker>` (a sign on disk that they
// are done) and an hour of sleeps, so that smbtorture never starts over.
void placed_loadfile(const std::string& source, const std::string& target, long operations = 0,
                     const std::string& marker = "");

// smbtorture's command line and environment for a run.
std::vector<std::string> smbtorture_argv(const test::SmbSandbox& smb, const NetbenchRun& run);
std::vector<std::string> smbtorture_env();

// Runs smbtorture to its end.
NetbenchResult run_netbench(const test::SmbSandbox& smb, const NetbenchRun& run);

// What smbtorture's output says of a run.
NetbenchResult parse_netbench(int exit_code, const std::string& output);

}  // namespace orvane::bench
