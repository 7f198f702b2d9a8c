// An smbtorture SMB2 suite run on two shares of a sandbox smbd, the names it
// uses placed under Shared (torture_shared.c): the outcome of each subtest
// on both. The end-to-end tests and bench/smb compare a share that stacks
// the module above fruit with a plain fruit share this way.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "smb_sandbox.h"

namespace orvane::test {

// The fruit settings of the sample macOS share, and the global one the
// suite expects (Apple's copyfile).
extern const std::vector<std::pair<std::string, std::string>> kMacShareFruit;
extern const std::pair<std::string, std::string> kFruitCopyfile;

// The folder under Shared where the suite works; the user needs full rights
// there.
inline constexpr char kTortureFolder[] = "torture";

struct SuiteRun {
    std::map<std::string, std::string> outcomes;  // subtest -> success, failure, error, skip, xfail
    std::string output;                           // smbtorture's own
};

// Runs `suite` as `user` on `share`; the folder Shared/<kTortureFolder>
// must exist there.
SuiteRun run_torture_suite(const SmbSandbox& smb, const std::string& share, const std::string& user,
                           const std::string& suite);

// The subtests that succeed in `reference` and not in `compared`.
std::vector<std::string> lost_subtests(const SuiteRun& reference, const SuiteRun& compared);

}  // namespace orvane::test
