// Changes that reach a client while it stays connected: a newly published
// permission map takes effect at its next operation, listings included; a
// new group map changes the user's role at the next status query, whatever
// its modification time.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include "smb_test.h"
#include "test_users.h"

namespace fs = std::filesystem;
using namespace orvane::test;

namespace {

bool contains(const std::vector<std::string>& names, const std::string& name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

class RefreshTest : public ApplianceTest {
protected:
    void SetUp() override
    {
        start();
        if (IsSkipped())
            return;
        const fs::path root = app().share_dir();
        fs::create_directories(root / "Shared" / "Sales");
        fs::permissions(root / "Shared" / "Sales", fs::perms::all);
        std::ofstream(fs::path(smb().client_dir()) / "local.txt") << "from the client\n";
        u1_ = account(kUser1)->uid;
        app().set_roles({{kUser1, Role::power_user}});
        ASSERT_TRUE(app().publish({{"Sales", {{u1_, 7}}, {}, {}}}));
    }
    uid_t u1_ = 0;
};

}  // namespace

// A new map takes effect at the next operation, what it takes away as what
// it gives back: a refusal never outlives the map that made it.
TEST_F(RefreshTest, ANewMapTakesEffectAtTheNextOperation)
{
    const fs::path sales = fs::path(app().share_dir()) / "Shared" / "Sales";
    const auto out = session_in_phases(
        smb(), kUser1,
        {"cd Shared/Sales\nput local.txt one.txt", "put local.txt two.txt\nget one.txt back.txt",
         "put local.txt three.txt"},
        {[&] { ASSERT_TRUE(app().publish({{"Sales", {{u1_, 1}}, {}, {}}})); },
         [&] { ASSERT_TRUE(app().publish({{"Sales", {{u1_, 7}}, {}, {}}})); }});
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].find("NT_STATUS_"), std::string::npos) << out[0];
    EXPECT_NE(out[1].find("NT_STATUS_ACCESS_DENIED"), std::string::npos) << out[1];
    EXPECT_EQ(out[2].find("NT_STATUS_"), std::string::npos) << out[2];
    EXPECT_TRUE(fs::exists(sales / "one.txt"));
    EXPECT_FALSE(fs::exists(sales / "two.txt"));
    EXPECT_TRUE(fs::exists(sales / "three.txt"));
    EXPECT_TRUE(fs::exists(fs::path(smb().client_dir()) / "back.txt")) << out[1];
}

TEST_F(RefreshTest, ListingsFollowANewMapAndANewGroupMapAtOnce)
{
    const fs::path shared = fs::path(app().share_dir()) / "Shared";
    fs::create_directories(shared / "Team");
    const auto out = session_in_phases(
        smb(), kUser1, {"cd Shared\nls", "ls", "ls", "ls"},
        {// A map that takes Sales away and gives Team: the cached verdicts
         // of the first listing are not answered under it.
         [&] { ASSERT_TRUE(app().publish({{"Sales", {}, {}, {}}, {"Team", {{u1_, 7}}, {}, {}}})); },
         // And the other way round.
         [&] { ASSERT_TRUE(app().publish({{"Sales", {{u1_, 7}}, {}, {}}, {"Team", {}, {}, {}}})); },
         // A new group map written before the connect and renamed into
         // place: the user is a standard user from the next status query.
         [&] { app().set_roles({{kUser1, Role::standard}}); }});
    ASSERT_EQ(out.size(), 4u);
    EXPECT_TRUE(contains(listed_names(out[0]), "Sales")) << out[0];
    EXPECT_FALSE(contains(listed_names(out[0]), "Team")) << out[0];
    EXPECT_FALSE(contains(listed_names(out[1]), "Sales")) << out[1];
    EXPECT_TRUE(contains(listed_names(out[1]), "Team")) << out[1];
    EXPECT_TRUE(contains(listed_names(out[2]), "Sales")) << out[2];
    EXPECT_FALSE(contains(listed_names(out[2]), "Team")) << out[2];
    EXPECT_TRUE(listed_names(out[3]).empty()) << out[3];
    EXPECT_NE(out[3].find("NT_STATUS_"), std::string::npos) << out[3];
}

// A daemon restart (an upgrade, or a stop and start by hand) is invisible to
// a connected client: the map in force stays served while the daemon is
// away and after it is back.
TEST_F(RefreshTest, AClientKeepsWorkingThroughADaemonRestart)
{
    const fs::path sales = fs::path(app().share_dir()) / "Shared" / "Sales";
    SweeperSandbox& daemon = app().daemon();
    const auto out = session_in_phases(
        smb(), kUser1,
        {"cd Shared/Sales\nput local.txt before.txt", "put local.txt away.txt\nls\nget before.txt back1.txt",
         "put local.txt after.txt\nls\nget away.txt back2.txt"},
        {[&] { ASSERT_TRUE(daemon.shut_down_daemon()); },
         [&] {
             fs::remove(daemon.root.at("var/lock/subsys/orvane_sweeper"));  // the service manager's part
             ASSERT_EQ(daemon.start().exit_code, 0);
         }});
    ASSERT_EQ(out.size(), 3u);
    for (const std::string& phase : out)
        EXPECT_EQ(phase.find("NT_STATUS_"), std::string::npos) << phase;
    for (const char* name : {"before.txt", "away.txt", "after.txt"})
        EXPECT_TRUE(fs::exists(sales / name)) << name;
    EXPECT_TRUE(fs::exists(fs::path(smb().client_dir()) / "back2.txt"));
}
