// The path verdict against a real published map (built from JSON and
// published through the daemon), a real share on disk, and trustee sets for
// a standard user, a power user, an administrator and root. Verdicts run in
// a child process that works as a test user with root as its saved user id,
// as a Samba worker does.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "child_process.h"
#include "identity/root.h"
#include "orvane/enforce.h"
#include "orvane/map_slots.h"
#include "sweeper_sandbox.h"
#include "test_users.h"
#include "daemon_test.h"
#include "share_fixture.h"

using namespace orvane::test;
namespace fs = std::filesystem;

namespace {

// power and power_other_user hold the same groups and differ only in the user id, so a pair of
// rows that differs just in these two shows what belongs to the user and not to the group. judge()
// prints the value as a number: 0 is standard, 3 is power_other_user.
enum class Who { standard, power, admin, power_other_user };

// One question and its expected answer. A row that leaves out is_nav still demands 0, denials
// included, so the navigation flag is checked even where the row does not mention it.
struct Row {
    Who who;
    std::string path;
    e_fsop_type_t op;
    e_vfs_enforce_perms_t expected;
    int is_nav = 0;
};

// The share on disk is made for each test, but the map is not: a test calls publish() itself,
// which leaves room for a test that runs with no map at all.
class Verdicts : public ShareTest {
protected:
    void SetUp() override
    {
        ShareTest::SetUp();
        // A skip or a fatal failure in the base SetUp() returns only from that function, so it has
        // to be asked for here before the users and the share path are used.
        if (IsSkipped() || HasFatalFailure())
            return;
        make_share(share_, u1_.uid, u1_.gid, u2_.uid, u2_.gid);
    }

    // Loads the first map of a test and returns once it is the current one. Call it once per test:
    // after the first call the index is already 1, so a second wait would end at once without
    // showing that another load had arrived.
    void publish()
    {
        auto [size_json, data_json] = share_permissions(u1_.uid);
        auto [size, data] = sandbox->write_pair("verdicts", size_json, data_json);
        ASSERT_TRUE(sandbox->send_load(size, data));
        // Sending the load does not mean the map is in place, so a verdict asked before the index
        // changes could still meet the state without a map.
        ASSERT_TRUE(SweeperSandbox::wait_for([] { return get_current_perm_table_index() == 1; }));
    }

    // Builds the identity a row is judged with. The result points into `gids`, so the caller's
    // vector must outlive it and stay unchanged while it is in use.
    process_trustees_t trustees(Who who, std::vector<gid_t>& gids) const
    {
        gids.clear();
        switch (who) {
        // The standard user still gets a group, one that is neither of the two registered ones, so
        // the list is not empty and a denial comes from the group not matching.
        case Who::standard: gids = {kOtherGroup}; break;
        case Who::power:
        case Who::power_other_user: gids = {kOtherGroup, kPowerUsers}; break;
        case Who::admin: gids = {kAdmins}; break;
        }
        // Zeroes the remaining fields too, among them is_global_map_in_use, which judge() expects
        // to be 0 again after the verdict.
        process_trustees_t pts{};
        pts.euid = who == Who::power_other_user ? u2_.uid : u1_.uid;
        pts.egid = u1_.gid;
        pts.num_sup_gids = static_cast<int>(gids.size());
        pts.gids = gids.data();
        return pts;
    }

    // Runs the rows as a Samba worker would and returns what went wrong.
    std::string judge(const std::vector<Row>& rows) const
    {
        // The change of identity stays in the child, so the test process remains root. All rows
        // share this one process, and an early row can therefore influence what a later one finds
        // cached.
        return run_in_child([&]() -> std::string {
            // Groups go first and the user id last, since a process that has given up effective
            // root may no longer set its groups. Clearing the supplementary groups keeps those of
            // the test process out of the child. The final 0 keeps root as the saved user id.
            if (setgroups(0, nullptr) != 0 || setresgid(u1_.gid, u1_.gid, u1_.gid) != 0 ||
                setresuid(u1_.uid, u1_.uid, 0) != 0)
                return "cannot become the test user";
            vfs_set_admins_powerusers(kAdmins, kPowerUsers);
            std::string failures;
            for (const Row& r : rows) {
                std::vector<gid_t> gids;
                process_trustees_t pts = trustees(r.who, gids);
                // Starts at a value no row expects, so a verdict that leaves the flag unwritten
                // fails its row.
                int is_nav = -1;
                const e_vfs_enforce_perms_t got = vfs_enforce_perms(share_.c_str(), r.path.c_str(), r.op, &pts, 0, &is_nav);
                // The message shows the verdict and the flag but not is_global_map_in_use. If both
                // printed values are what the row wants, that field is the one that failed.
                if (got != r.expected || is_nav != r.is_nav || pts.is_global_map_in_use != 0)
                    failures += "who " + std::to_string(static_cast<int>(r.who)) + " path '" + r.path + "' op " +
                                std::to_string(r.op) + ": verdict " + std::to_string(got) + " (want " +
                                std::to_string(r.expected) + "), is_nav " + std::to_string(is_nav) + "\n";
            }
            return failures;
        });
    }
};

}  // namespace

// Rows often come in pairs that differ in one respect: Shared/NavOnly sets the navigation flag for
// the power user but not for the administrator. Rows only ask for verdicts; judge() does not carry
// out the operation. "Shared/Sales/../../Private" climbs from Sales to Shared to the root level
// and ends at Private, which is allowed, while "../etc" leaves the share and is denied.
TEST_F(Verdicts, LayoutMapAndTrustees)
{
    publish();
    const e_vfs_enforce_perms_t allow = OVPERMS_HAS_PERMS, deny = OVPERMS_NO_PERM;
    const std::vector<Row> rows = {
        // The root level: the three valid names, read-only.
        {Who::power, ".", FSOP_OPENDIR, allow},
        {Who::admin, ".", FSOP_OPENDIR, allow},
        {Who::power, "Shared", FSOP_OPENDIR, allow},
        {Who::power, "Private", FSOP_OPENDIR, allow},
        {Who::admin, "newdir", FSOP_MKDIR, deny},
        {Who::admin, "Shared", FSOP_MKDIR, deny},
        {Who::admin, "toplevel.txt", FSOP_CREATE, deny},
        // A standard user is denied all but a few things.
        {Who::standard, "Shared/Sales", FSOP_OPENDIR, deny},
        {Who::standard, share_, FSOP_OPENDIR, allow},
        {Who::standard, "Shared/Sales", FSOP_OPEN_READ, allow},
        {Who::standard, "Shared/Sales/*", FSOP_STAT, allow},
        {Who::standard, "Shared/Sales/.sb-1234-abcd", FSOP_CREATE, allow},
        {Who::standard, "Shared/Sales/Proj.sb-1/file.txt", FSOP_OPEN_READ, deny},  // only the last component
        {Who::standard, "Shared/Sales/Proj.sb-1/Inner", FSOP_MKDIR, deny},
        {Who::standard, "Shared/Sales/.DS_Store", FSOP_CREATE, deny},
        {Who::standard, ".Trashes", FSOP_STAT, allow},
        {Who::standard, ".DS_Store_x", FSOP_OPEN_WRITE, allow},
        // Shared: no files at the top, folders by the map.
        {Who::admin, "Shared/report.doc", FSOP_OPEN_READ, deny},
        {Who::admin, "Shared/Sales", FSOP_RMDIR, allow},
        {Who::power, "Shared/Sales", FSOP_STAT, allow},
        {Who::power, "Shared/Sales", FSOP_RMDIR, deny},
        {Who::power, "Shared/Sales/file.txt", FSOP_OPEN_WRITE, allow},
        {Who::power, "Shared/Sales/new.txt", FSOP_CREATE, allow},
        {Who::power, "Shared/Sales/Deep", FSOP_OPENDIR, allow},
        {Who::power, "shared/sales/deep", FSOP_OPENDIR, allow},
        {Who::power, "Shared/Nav", FSOP_OPENDIR, allow, 0},
        {Who::power, "Shared/NavOnly", FSOP_OPENDIR, allow, 1},
        {Who::admin, "Shared/NavOnly", FSOP_OPENDIR, allow, 0},
        {Who::power, "Shared/NavOnly/Inner", FSOP_OPENDIR, deny},
        {Who::power, "Shared/Team", FSOP_OPENDIR, allow},
        {Who::power_other_user, "Shared/Sales/file.txt", FSOP_OPEN_WRITE, deny},
        {Who::power, "Shared/Sales/../../Private", FSOP_OPENDIR, allow},
        {Who::power, "../etc", FSOP_OPENDIR, deny},
        // Private: the owner's folder, by the disk.
        {Who::power, "Private/ovtest1", FSOP_OPENDIR, allow},
        {Who::power, "Private/ovtest1", FSOP_RMDIR, deny},
        {Who::power, "Private/ovtest1/notes.txt", FSOP_OPEN_WRITE, allow},
        {Who::power, "Private/ovtest1/notes.txt", FSOP_UNLINK, allow},
        {Who::power_other_user, "Private/ovtest1/notes.txt", FSOP_OPEN_READ, deny},
        // The owner by the folder on disk, however the client spells it.
        {Who::power, "PRIVATE/OvTest1/notes.txt", FSOP_OPEN_WRITE, allow},
        {Who::power, "private/ovtest1", FSOP_OPENDIR, allow},
        {Who::power_other_user, "PRIVATE/OVTEST1/notes.txt", FSOP_OPEN_READ, deny},
        {Who::power, "Private/ovtest1.txt", FSOP_CREATE, deny},
        {Who::admin, "Private/ghost/a.txt", FSOP_OPEN_READ, deny},
        {Who::power, "Private/ghost/a.txt", FSOP_OPEN_READ, deny},
        {Who::admin, "Private/ghost", FSOP_OPENDIR, allow},
        {Who::admin, "Private/ovtest2/x", FSOP_OPEN_WRITE, allow},
    };
    EXPECT_EQ(judge(rows), "");
}

// The child's real supplementary group is the administrators' one, so a call with a null trustee
// set has something to find. Removing Shared/Sales is the probe because a power user is denied it
// and an administrator is allowed it.
TEST_F(Verdicts, ArgumentsAndTheProcessOwnIdentity)
{
    publish();
    EXPECT_EQ(run_in_child([&]() -> std::string {
                  const gid_t admin_group[] = {kAdmins};
                  if (setgroups(1, admin_group) != 0 || setresgid(u1_.gid, u1_.gid, u1_.gid) != 0 ||
                      setresuid(u1_.uid, u1_.uid, 0) != 0)
                      return "cannot become the test user";
                  vfs_set_admins_powerusers(kAdmins, kPowerUsers);
                  int nav = 0;
                  std::string failures;
                  // Without a trustee set the process's own groups count.
                  if (vfs_enforce_perms(share_.c_str(), "Shared/Sales", FSOP_RMDIR, nullptr, 0, &nav) != OVPERMS_HAS_PERMS)
                      failures += "own groups; ";
                  // Announces two groups while the zeroed `gids` pointer stays null.
                  process_trustees_t broken{};
                  broken.euid = u1_.uid;
                  broken.num_sup_gids = 2;
                  if (vfs_enforce_perms(share_.c_str(), "Shared/Sales", FSOP_OPENDIR, &broken, 0, &nav) !=
                      OVPERMS_INVALID_ARGS)
                      failures += "groups without ids; ";
                  if (vfs_enforce_perms(share_.c_str(), "Shared/Sales", FSOP_OPENDIR, nullptr, 0, nullptr) !=
                      OVPERMS_INVALID_ARGS)
                      failures += "no navigation flag; ";
                  if (vfs_enforce_perms(share_.c_str(), "Shared/Sales", static_cast<e_fsop_type_t>(30), nullptr, 0, &nav) !=
                      OVPERMS_INVALID_ARGS)
                      failures += "operation 30; ";
                  // 7 bytes for "Shared/" plus 4100 make 4107, just over the limit. Any answer but
                  // OVPERMS_HAS_PERMS passes, so the test does not fix which refusal is given.
                  const std::string deep = "Shared/" + std::string(4100, 'd');
                  if (vfs_enforce_perms(share_.c_str(), deep.c_str(), FSOP_OPENDIR, nullptr, 0, &nav) == OVPERMS_HAS_PERMS)
                      failures += "a path beyond 4096 bytes was allowed; ";
                  return failures;
              }),
              "");
    // A process running as root is allowed everything.
    int nav = 0;
    // Asked in the test process itself, outside the child. Files directly under Shared are denied
    // even to an administrator, so this path shows that root is not held to the layout rules.
    EXPECT_EQ(vfs_enforce_perms(share_.c_str(), "Shared/report.doc", FSOP_UNLINK, nullptr, 0, &nav), OVPERMS_HAS_PERMS);
}

// publish() is left out on purpose. Shared depends on the map and reports OVPERMS_ACLBUF_ERR,
// which is distinct from a denial, while Private is judged by the disk and keeps working.
TEST_F(Verdicts, WithoutAMapOnlyPrivateWorks)
{
    const std::vector<Row> rows = {
        {Who::power, "Shared/Sales", FSOP_OPENDIR, OVPERMS_ACLBUF_ERR},
        {Who::power, "Shared/.sb-x", FSOP_OPENDIR, OVPERMS_ACLBUF_ERR},  // special names overturn only denials
        {Who::power, "Private/ovtest1", FSOP_OPENDIR, OVPERMS_HAS_PERMS},
        {Who::power, "Private/ovtest1/notes.txt", FSOP_OPEN_READ, OVPERMS_HAS_PERMS},
    };
    EXPECT_EQ(judge(rows), "");
}

// One child lives through both loads, so whatever it remembered from the first map is still there
// when the second arrives. Fresh processes would not show a stale ACL.
TEST_F(Verdicts, ANewMapTakesEffectAtTheNextVerdict)
{
    publish();
    // Two files, so that the read after the reload asks about a path with no earlier verdict and
    // can only go wrong through Team's ACL. They are written here, before the child gives up root.
    for (const char* file : {"a.txt", "b.txt"})
        std::ofstream(share_ + "/Shared/Team/" + file) << "x";
    EXPECT_EQ(run_in_child([&]() -> std::string {
                  if (setresgid(u1_.gid, u1_.gid, u1_.gid) != 0 || setresuid(u1_.uid, u1_.uid, 0) != 0)
                      return "cannot become the test user";
                  vfs_set_admins_powerusers(kAdmins, kPowerUsers);
                  std::vector<gid_t> gids = {kPowerUsers};
                  // The values are positional and follow the field order of process_trustees_t, so
                  // a field moved or inserted there changes their meaning. The same object serves
                  // the verdicts before and after the reload.
                  process_trustees_t pts{u1_.uid, u1_.gid, 1, gids.data(), 0, 0, 0, 0};
                  int nav = 0;
                  if (vfs_enforce_perms(share_.c_str(), "Shared/Team", FSOP_OPENDIR, &pts, 0, &nav) != OVPERMS_HAS_PERMS)
                      return "Team not allowed before the new map";
                  // A verdict inside Team reads Team's ACL as the parent's,
                  // which the next verdict in Team may reuse.
                  if (vfs_enforce_perms(share_.c_str(), "Shared/Team/a.txt", FSOP_OPEN_READ, &pts, 0, &nav) !=
                      OVPERMS_HAS_PERMS)
                      return "a read in Team not allowed before the new map";
                  // The next map takes the power users' group off Team.
                  {
                      // Taking root back works because setresuid left 0 as the saved user id. The
                      // block ends the object's life before the next verdicts, which have to run
                      // as the test user again.
                      orvane::Root root;
                      std::string data = share_permissions(u1_.uid).second;
                      // The searched text is 9 characters long and so is its replacement. Only the
                      // group id changes, no entry is added or removed, and the unchanged size
                      // file still fits the data. If the text were absent, find() would give npos
                      // and replace() would throw.
                      data.replace(data.find("\"5001\": 3"), 9, "\"6000\": 3");
                      auto [size, path] = sandbox->write_pair("v2", share_permissions(u1_.uid).first, data);
                      if (!sandbox->send_load(size, path))
                          return "cannot send the second load";
                  }
                  // The first map sits at index 1, so waiting for 0 cannot be satisfied by it.
                  if (!SweeperSandbox::wait_for([] { return get_current_perm_table_index() == 0; }))
                      return "the second map was not published";
                  // This comes before the question about Team itself, because opening Team could
                  // refresh the remembered ACL and hide a stale copy used for its files.
                  if (vfs_enforce_perms(share_.c_str(), "Shared/Team/b.txt", FSOP_OPEN_READ, &pts, 0, &nav) !=
                      OVPERMS_NO_PERM)
                      return "the new map did not reach Team's ACL as a parent";
                  if (vfs_enforce_perms(share_.c_str(), "Shared/Team", FSOP_OPENDIR, &pts, 0, &nav) != OVPERMS_NO_PERM)
                      return "the new map did not take effect";
                  return "";
              }),
              "");
}
