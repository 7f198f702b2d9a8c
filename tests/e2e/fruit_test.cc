// A share for macOS clients stacks the module above fruit (the sample's
// order: every stream and extended attribute passes the module first).
// Samba's own suite for fruit, run by smbtorture under Shared, passes there
// as it passes on a plain fruit share: the descriptors keep what fruit adds
// for macOS clients (the object's mode and owner in NFS entries).
#include <filesystem>

#include "smb_test.h"
#include "test_users.h"
#include "torture_suite.h"

namespace fs = std::filesystem;
using namespace orvane::test;


namespace {

class FruitTest : public ApplianceTest {};

}  // namespace

TEST_F(FruitTest, TheSuitePassesAsOnAPlainFruitShare)
{
    SmbSandboxOptions options;
    options.shares = {SmbShare{"fruit", "fruit streams_xattr", kMacShareFruit},
                      SmbShare{"mac", "orvane_mac fruit streams_xattr", kMacShareFruit}};
    options.global_parameters = {kFruitCopyfile};
    options.log_level = "1";
    start(options);
    if (IsSkipped())
        return;
    app().set_roles({{kUser1, Role::power_user}});
    ASSERT_TRUE(app().publish({{kTortureFolder, {{account(kUser1)->uid, 7}}, {}, {}}}));
    for (const char* share : {"fruit", "mac"}) {
        const fs::path dir = fs::path(app().share_dir(share)) / "Shared" / kTortureFolder;
        fs::create_directories(dir);
        fs::permissions(dir, fs::perms::all);
    }
    const SuiteRun plain = run_torture_suite(smb(), "fruit", kUser1, "vfs.fruit");
    const SuiteRun ours = run_torture_suite(smb(), "mac", kUser1, "vfs.fruit");
    ASSERT_FALSE(plain.outcomes.empty()) << plain.output;
    ASSERT_EQ(plain.outcomes.count("NFS ACE entries"), 1u) << plain.output;
    const std::vector<std::string> lost = lost_subtests(plain, ours);
    for (const std::string& name : lost)
        ADD_FAILURE() << "\"" << name << "\" passes on a plain fruit share, not with the module";
    if (!lost.empty())
        std::cerr << "---- smbtorture on the module's share ----\n" << ours.output << "\n";
}
