// A connection's trustee set and verdict cache against a real published map,
// a real group map and real marker files, in a child process that works as a
// test user with root as its saved user id (as a Samba worker does).
#include <grp.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "child_process.h"
#include "common/privilege.h"
#include "groupmap_builder.h"
#include "orvane/connection.h"
#include "orvane/map_slots.h"
#include "daemon_test.h"
#include "share_fixture.h"
#include "sweeper_sandbox.h"
#include "test_users.h"

using namespace orvane::test;

namespace {

#define CHECK(cond)                                                               \
    do {                                                                          \
        if (!(cond))                                                              \
            return std::string("line ") + std::to_string(__LINE__) + ": " #cond;  \
    } while (0)

// A connection's private data as the module allocates and the library sets
// it up at connect.
struct Connection {
    std::unique_ptr<ov_connection_private_data_t> pd = std::make_unique<ov_connection_private_data_t>();

    Connection(const char* user, uid_t uid)
    {
        std::memset(pd.get(), 0, sizeof *pd);
        init_private_data(pd.get());
        init_tlb(&pd->vfs_table_cache);
        pd->user_name_as_passed_in = strdup(user);
        pd->refresh_creds.euid = uid;
        // Stamped at connect: a marker must be newer than this to count.
        pd->refresh_creds.groupmap_refresh = pd->refresh_creds.permmap_refresh = time(nullptr) - 100;
        reset_groupmap(pd.get());
    }
    ~Connection()
    {
        destroy_tlb(&pd->vfs_table_cache);
        std::free(pd->user_name_as_passed_in);
        std::free(pd->groupmap.gids);
    }
    e_vfs_enforce_perms_t stat(const std::string& share, const std::string& path)
    {
        return check_perms(share.c_str(), path.c_str(), FSOP_STAT, pd.get(), 0);
    }
    int cached() const { return pd->vfs_table_cache.vfs_tlb_end; }
};

void touch(const std::string& path)
{
    change_marker([&] {
        std::ofstream(path, std::ios::app) << "";
        timeval later[2] = {{time(nullptr) + 5, 0}, {time(nullptr) + 5, 0}};
        utimes(path.c_str(), later);
    });
}

class Connections : public ShareTest {
protected:
    void SetUp() override
    {
        ShareTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        make_share(share_, u1_.uid, u1_.gid, u2_.uid, u2_.gid);
        groupmap_ = sandbox->root.at("etc/orvane/groupmap_refresh");
        marker_ = sandbox->root.at("etc/orvane/permission_refresh");
        write_groups({kPowerUsers});
        std::ofstream(marker_) << "";
    }

    void write_groups(const std::vector<uint32_t>& user1_groups)
    {
        write_groupmap(groupmap_, {{{"orvane-admins", kAdmins}, {"orvane-powerusers", kPowerUsers}},
                                   {{"ovtest1", user1_groups}, {"ovtest2", {}}, {"ovtestpc$", {kAdmins}}}});
    }

    bool publish(const std::string& name, const std::string& data)
    {
        orvane::Root root;
        auto [size, path] = sandbox->write_pair(name, share_permissions(u1_.uid).first, data);
        const int before = get_current_perm_table_index();
        return sandbox->send_load(size, path) &&
               SweeperSandbox::wait_for([before] { return get_current_perm_table_index() == 1 - before; });
    }

    // Runs `step` as the test user with root kept as the saved user id.
    std::string as_worker(const std::function<std::string()>& step)
    {
        return run_in_child([&]() -> std::string {
            if (setgroups(0, nullptr) != 0 || setresgid(u1_.gid, u1_.gid, u1_.gid) != 0 ||
                setresuid(u1_.uid, u1_.uid, 0) != 0)
                return "cannot become the test user";
            return step();
        });
    }

    std::string groupmap_, marker_;
};

}  // namespace

TEST_F(Connections, TheGroupMapGivesTheTrusteeSet)
{
    EXPECT_EQ(as_worker([&]() -> std::string {
                  Connection c("ovtest1", u1_.uid);
                  CHECK(c.pd->groupmap.num_sup_gids == 1);
                  CHECK(c.pd->groupmap.gids[0] == kPowerUsers);
                  CHECK(c.pd->groupmap.euid == u1_.uid);
                  CHECK(c.pd->groupmap.is_computer_acct == 0);

                  auto pc = account(kComputer);
                  CHECK(pc.has_value());
                  Connection machine(kComputer, pc->uid);
                  CHECK(machine.pd->groupmap.is_computer_acct == 1);
                  CHECK(machine.stat(share_, "Shared/Sales") == OVPERMS_NO_PERM);
                  CHECK(machine.cached() == 0);

                  // A group map that cannot be mapped leaves an empty group list.
                  {
                      orvane::Root root;
                      std::filesystem::resize_file(groupmap_, 100);
                  }
                  CHECK(reset_groupmap(c.pd.get()) == 0);
                  CHECK(c.pd->groupmap.num_sup_gids == 0);
                  CHECK(c.pd->groupmap.gids == nullptr);
                  return "";
              }),
              "");
}

TEST_F(Connections, VerdictsAreCachedUntilARefresh)
{
    ASSERT_TRUE(publish("first", share_permissions(u1_.uid).second));
    EXPECT_EQ(as_worker([&]() -> std::string {
                  Connection c("ovtest1", u1_.uid);
                  CHECK(c.stat(share_, "Shared/Sales") == OVPERMS_HAS_PERMS);
                  CHECK(c.stat(share_, "Shared/NavOnly/Inner") == OVPERMS_NO_PERM);
                  CHECK(c.cached() == 2);

                  // The cache answers without a new verdict: even an
                  // administrator's trustee set gets the cached denial.
                  c.pd->groupmap.gids[0] = kAdmins;
                  CHECK(c.stat(share_, "Shared/NavOnly/Inner") == OVPERMS_NO_PERM);
                  CHECK(c.stat(share_, "./Shared//NavOnly/Inner/") == OVPERMS_NO_PERM);  // normalised first
                  CHECK(c.cached() == 2);

                  // A touched permission marker reloads the groups from the
                  // group map and empties the cache at the next stat.
                  touch(marker_);
                  refresh_credentials(c.pd.get());
                  CHECK(c.pd->groupmap.gids[0] == kPowerUsers);
                  CHECK(c.stat(share_, "Shared/Sales") == OVPERMS_HAS_PERMS);
                  CHECK(c.cached() == 1);

                  // A new group map (the user lost the power users' group).
                  {
                      orvane::Root root;
                      write_groups({kOtherGroup});
                      touch(groupmap_);
                  }
                  refresh_credentials(c.pd.get());
                  CHECK(c.stat(share_, "Shared/Sales") == OVPERMS_NO_PERM);

                  // Nothing changed: the cache stays.
                  refresh_credentials(c.pd.get());
                  CHECK(c.cached() == 1);
                  return "";
              }),
              "");
}

// Marker times have whole seconds: a touch in the same second as the last
// refresh (here the connect) must still count.
TEST_F(Connections, AMarkerTouchedInTheSecondOfTheLastRefreshCounts)
{
    EXPECT_EQ(as_worker([&]() -> std::string {
                  Connection c("ovtest1", u1_.uid);
                  const time_t now = time(nullptr);
                  c.pd->refresh_creds.permmap_refresh = c.pd->refresh_creds.groupmap_refresh = now;
                  {
                      orvane::Root root;
                      const timeval same_second[2] = {{now, 0}, {now, 0}};
                      bool dated = false;
                      change_marker([&] { dated = utimes(marker_.c_str(), same_second) == 0; });
                      CHECK(dated);
                  }
                  c.pd->groupmap.gids[0] = kAdmins;  // reloading puts the group map's list back
                  refresh_credentials(c.pd.get());
                  CHECK(c.pd->groupmap.gids[0] == kPowerUsers);
                  return "";
              }),
              "");
}

TEST_F(Connections, ErrorsAreNeverCached)
{
    EXPECT_EQ(as_worker([&]() -> std::string {
                  Connection c("ovtest1", u1_.uid);
                  CHECK(c.stat(share_, "Shared/Sales") == OVPERMS_ACLBUF_ERR);  // no map published yet
                  CHECK(c.cached() == 0);
                  CHECK(publish("late", share_permissions(u1_.uid).second));
                  CHECK(c.stat(share_, "Shared/Sales") == OVPERMS_HAS_PERMS);
                  CHECK(c.cached() == 1);
                  return "";
              }),
              "");
}

TEST_F(Connections, AnotherEffectiveUserFlushesTheCache)
{
    ASSERT_TRUE(publish("first", share_permissions(u1_.uid).second));
    EXPECT_EQ(as_worker([&]() -> std::string {
                  Connection c("ovtest1", u1_.uid);
                  CHECK(c.stat(share_, "Shared/Sales") == OVPERMS_HAS_PERMS);
                  c.pd->refresh_creds.euid = u2_.uid;  // as if the connection had served someone else
                  refresh_credentials(c.pd.get());
                  CHECK(c.pd->refresh_creds.euid == u1_.uid);
                  CHECK(c.pd->vfs_table_cache.flush_tlb == ORVANE_TLB_FLUSH);
                  CHECK(c.pd->refresh_creds.tlb_owner == u1_.uid);
                  flush_perms_handler(12, c.pd.get());  // only SIGUSR1 counts
                  CHECK(c.stat(share_, "Shared/Sales") == OVPERMS_HAS_PERMS);
                  CHECK(c.cached() == 1);
                  return "";
              }),
              "");
}
