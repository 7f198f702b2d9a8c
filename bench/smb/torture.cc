/*
 * Runs one smbtorture suite twice in the same sandbox, on the plain share and then on the
 * module's, and compares the outcomes by subtest name. Both shares get the same fruit parameters,
 * user and folder, which leaves the module as the difference between them. The role and the
 * permission map are set up before either run, and both transcripts are saved before the exit code
 * is decided.
 */
#include "torture.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "appliance.h"
#include "test_users.h"
#include "torture_suite.h"

namespace fs = std::filesystem;
using namespace orvane::test;

namespace orvane::bench {

int torture_mode(const std::string& suite)
{
    SmbShare plain{"fruit", "fruit streams_xattr", kMacShareFruit};
    SmbShare ours{"orvane_fruit", "orvane_mac fruit streams_xattr", kMacShareFruit};
    const SmbSandboxOptions options{
        .shares = {plain, ours}, .users = {kUser1}, .log_level = "1", .global_parameters = {kFruitCopyfile}};
    Appliance appliance(options);
    SmbSandbox& smb = appliance.smb();
    appliance.set_roles({{kUser1, Role::power_user}});
    const uint32_t uid = account(kUser1)->uid;
    if (!appliance.publish({{kTortureFolder, {{uid, 7}}, {}, {}}})) {
        std::fprintf(stderr, "the permission map was not published\n");
        return 1;
    }
    for (const SmbShare& share : options.shares) {
        const fs::path dir = fs::path(smb.share_dir(share.name)) / "Shared" / kTortureFolder;
        fs::create_directories(dir);
        // create_directories is subject to the umask, and the suite connects as the test user, so
        // the folder is opened to everybody explicitly.
        fs::permissions(dir, fs::perms::all);
    }
    const SuiteRun on_plain = run_torture_suite(smb, plain.name, kUser1, suite);
    const SuiteRun on_ours = run_torture_suite(smb, ours.name, kUser1, suite);
    std::printf("smbtorture %s under Shared\\%s, as %s (a power user with full rights there)\n", suite.c_str(),
                kTortureFolder, kUser1);
    std::printf("%-55s %-20s %-20s\n", "subtest", plain.vfs_objects.c_str(), ours.vfs_objects.c_str());
    for (const auto& [name, outcome] : on_plain.outcomes) {
        const auto it = on_ours.outcomes.find(name);
        const std::string mine = it != on_ours.outcomes.end() ? it->second : "missing";
        // Marks one direction only: success on plain with failure or "missing" on the module's
        // share. A subtest that fails on plain and passes with the module is printed without a
        // mark.
        const bool lost = outcome == "success" && mine != "success";
        std::printf("%-55s %-20s %-20s%s\n", name.c_str(), outcome.c_str(), mine.c_str(), lost ? "  <- differs" : "");
    }
    // The loop above walks the plain share's names, so subtests seen only on the module's share
    // are picked up here.
    for (const auto& [name, outcome] : on_ours.outcomes)
        if (on_plain.outcomes.count(name) == 0)
            std::printf("%-55s %-20s %-20s\n", name.c_str(), "missing", outcome.c_str());
    // What smbtorture said, for the failures: beside the caller.
    const SuiteRun* runs[] = {&on_plain, &on_ours};
    // Runs and shares are paired by index, so both arrays must keep the same order.
    const SmbShare* shares[] = {&plain, &ours};
    for (int i = 0; i < 2; ++i) {
        std::string log = "smbtorture-";
        log += shares[i]->name;
        log += ".log";
        std::ofstream(log) << runs[i]->output;
        std::printf("smbtorture's output on %s: %s\n", shares[i]->name.c_str(), log.c_str());
    }
    // Without a baseline there is nothing to lose, and the comparison below would pass for a suite
    // that never ran.
    if (on_plain.outcomes.empty()) {
        std::printf("no subtest ran on the plain share\n");
        return 1;
    }
    const size_t lost = lost_subtests(on_plain, on_ours).size();
    std::printf("%zu subtest(s) pass on the plain share and not with the module\n", lost);
    return lost == 0 ? 0 : 1;
}

}  // namespace orvane::bench
