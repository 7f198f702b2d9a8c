// A connection's trustee set and verdict cache against a real published map,
// a real group map and real marker files, in a child process that works as a
// test user with root as its saved user id (as a Samba worker does).
#include <grp.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "child_process.h"
#include "identity/root.h"
#include "groupmap_builder.h"
#include "orvane/connection.h"
#include "orvane/map_slots.h"
#include "orvane/processing.h"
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

// A connection's private data as the module allocates it and the library
// sets it up at connect.
struct Connection {
    std::unique_ptr<ov_connection_private_data_t> pd = std::make_unique<ov_connection_private_data_t>();

    explicit Connection(const char* user)
    {
        std::memset(pd.get(), 0, sizeof *pd);
        init_private_data(pd.get());
        pd->user_name_as_passed_in = strdup(user);
        connect_preprocess(user, pd.get(), 0, nullptr);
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
                  Connection c("ovtest1");
                  CHECK(c.pd->groupmap.num_sup_gids == 1);
                  CHECK(c.pd->groupmap.gids[0] == kPowerUsers);
                  CHECK(c.pd->groupmap.euid == u1_.uid);
                  CHECK(c.pd->groupmap.is_computer_acct == 0);

                  auto pc = account(kComputer);
                  CHECK(pc.has_value());
                  Connection machine(kComputer);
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
                  Connection c("ovtest1");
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
                  {
                      orvane::Root root;
                      touch(marker_);
                  }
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

// Every change of a marker reaches a connected session at its next status
// query, whatever the marker's modification time says: a touch within the
// second of the connect, a group map renamed into place that was written
// before the connect, the same file rewritten with its old times put back.
TEST_F(Connections, EveryChangeOfAMarkerCounts)
{
    struct Case {
        const char* what;
        std::function<bool()> change;  // run as root
    } cases[] = {
        {"the permission marker touched in the second of the connect",
         [&] {
             const time_t now = time(nullptr);
             const timeval same_second[2] = {{now, 0}, {now, 0}};
             return utimes(marker_.c_str(), same_second) == 0;
         }},
        {"a group map written earlier, renamed into place",
         [&] {
             const std::string staged = groupmap_ + ".new";
             write_groupmap(staged, {{{"orvane-admins", kAdmins}, {"orvane-powerusers", kPowerUsers}},
                                     {{"ovtest1", {kPowerUsers}}, {"ovtest2", {}}}});
             const timeval long_ago[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
             return utimes(staged.c_str(), long_ago) == 0 && rename(staged.c_str(), groupmap_.c_str()) == 0;
         }},
        {"the group map rewritten in place, its times put back",
         [&] {
             struct stat before {};
             if (stat(groupmap_.c_str(), &before) != 0)
                 return false;
             write_groups({kPowerUsers});
             const timespec times[2] = {before.st_atim, before.st_mtim};
             return utimensat(AT_FDCWD, groupmap_.c_str(), times, 0) == 0;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(as_worker([&]() -> std::string {
                      Connection conn("ovtest1");
                      refresh_credentials(conn.pd.get());
                      conn.pd->groupmap.gids[0] = kAdmins;  // nothing changed yet: stays
                      refresh_credentials(conn.pd.get());
                      CHECK(conn.pd->groupmap.gids[0] == kAdmins);
                      {
                          orvane::Root root;
                          bool changed = false;
                          change_marker([&] { changed = c.change(); });
                          CHECK(changed);
                      }
                      refresh_credentials(conn.pd.get());  // reloading puts the group map's list back
                      CHECK(conn.pd->groupmap.num_sup_gids == 1);
                      CHECK(conn.pd->groupmap.gids[0] == kPowerUsers);
                      return "";
                  }),
                  "");
    }
}

// A verdict is cached under the map it was made with: a connection's next
// question under another map is answered by that map, both for what it
// grants and for what it takes away, without any marker.
TEST_F(Connections, ANewMapReachesCachedVerdictsAtOnce)
{
    const std::string granting = share_permissions(u1_.uid).second;
    std::string revoking = granting;
    const std::string sales_entry = "\"" + std::to_string(u1_.uid) + "\": 7";
    revoking.replace(revoking.find(sales_entry), sales_entry.size(), "\"" + std::to_string(u1_.uid) + "\": 0");
    ASSERT_TRUE(publish("granting", granting));
    EXPECT_EQ(as_worker([&]() -> std::string {
                  Connection c("ovtest1");
                  CHECK(c.stat(share_, "Shared/Sales") == OVPERMS_HAS_PERMS);
                  CHECK(publish("revoking", revoking));
                  CHECK(c.stat(share_, "Shared/Sales") == OVPERMS_NO_PERM);
                  CHECK(publish("granting again", granting));
                  CHECK(c.stat(share_, "Shared/Sales") == OVPERMS_HAS_PERMS);
                  return "";
              }),
              "");
}

TEST_F(Connections, ErrorsAreNeverCached)
{
    EXPECT_EQ(as_worker([&]() -> std::string {
                  Connection c("ovtest1");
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
                  Connection c("ovtest1");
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
