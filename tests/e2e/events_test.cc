// What SMB work leaves for the sync engine and the audit forwarder: change
// events in the daemon's dump files, the modifying-user attribute on what a
// user created or changed, and audit files for reads when the share audits.
#include <sys/xattr.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "smb_test.h"
#include "test_users.h"
#include "vfs_event.pb-c.h"

namespace fs = std::filesystem;
using namespace orvane::test;

namespace {

// kModify maps to the OPEN kind, which the tests expect for a file that was written and closed as
// well as for one whose times were set.
constexpr int kMkdir = VFSEVENT__OP_TYPE__OPTYPE_MKDIR, kRmdir = VFSEVENT__OP_TYPE__OPTYPE_RMDIR,
              kCreate = VFSEVENT__OP_TYPE__OPTYPE_CREATE, kModify = VFSEVENT__OP_TYPE__OPTYPE_OPEN,
              kRename = VFSEVENT__OP_TYPE__OPTYPE_RENAME, kUnlink = VFSEVENT__OP_TYPE__OPTYPE_UNLINK;
constexpr int kFile = VFSEVENT__FS_ELEM_TYPE__FSELEMTYPE_FILE, kDir = VFSEVENT__FS_ELEM_TYPE__FSELEMTYPE_DIR;

// An event looked for in the dump files. An empty rename_path stays empty in the comparison, where
// the other paths are prefixed with the share's directory.
struct Expected {
    int optype;
    int type;
    std::string path;  // below the share
    std::string rename_path = "";
};

// Runs two shares with the same tree and the same rights, of which only "share" sets the audit
// option, so a difference in audit records comes from that option alone.
class EventsTest : public ApplianceTest {
protected:
    void SetUp() override
    {
        SmbSandboxOptions options;
        options.shares = {SmbShare{"share", "orvane_mac", {{"orvane:enable audit", "yes"}}},
                          SmbShare{"quiet", "orvane_mac", {}}};
        start(options);
        // A skip raised inside start() returns only from start(), so SetUp has to stop by itself
        // before it touches app().
        if (IsSkipped())
            return;
        for (const char* share : {"share", "quiet"}) {
            const fs::path sales = fs::path(app().share_dir(share)) / "Shared" / "Sales";
            fs::create_directories(sales);
            fs::permissions(sales, fs::perms::all);
            std::ofstream(sales / "existing.txt") << "placed by the sync engine\n";
            // Exactly 21 bytes, with no newline: the audit test compares this size.
            std::ofstream(sales / "read.txt") << "twenty-one bytes long";
        }
        std::ofstream(fs::path(smb().client_dir()) / "local.txt") << "from the client\n";
        // Opening the stream is enough to create the file with no contents; the first test
        // overwrites existing.txt with it.
        std::ofstream(fs::path(smb().client_dir()) / "empty.txt");
        // Must be set before the map is published, since it is the key of the ACL entry.
        u1_ = account(kUser1)->uid;
        app().set_roles({{kUser1, Role::power_user}});
        ASSERT_TRUE(app().publish({{"Sales", {{u1_, 7}}, {}, {}}}));
    }

    std::string under(const std::string& share, const std::string& path) const
    {
        return app_share_dir(share) + "/" + path;
    }
    // The cast lets const helpers reach app(); all that is called on the result is share_dir,
    // itself const.
    std::string app_share_dir(const std::string& share) const { return const_cast<EventsTest*>(this)->app().share_dir(share); }

    uid_t u1_ = 0;
};

// Compares everything but the uid, which the test checks apart, so an event under the wrong user
// is not reported as a missing one.
bool has_event(const std::vector<ChangeEvent>& events, int optype, int type, const std::string& path,
               const std::string& rename_path)
{
    return std::any_of(events.begin(), events.end(), [&](const ChangeEvent& e) {
        return e.optype == optype && e.fselem_type == type && e.path == path && e.rename_path == rename_path;
    });
}

}  // namespace

// Takes one file through its whole life in a single session. Presence is checked, not order or
// number, so additional events pass as long as they carry the user's uid.
TEST_F(EventsTest, ChangesReachDumpFilesWithTheirPathsAndKinds)
{
    // In utimes, -1 leaves a time as it is, so only the third one, the write time, is set.
    const SmbResult r = smb().smbclient(kUser1,
                                        "cd Shared/Sales\n"
                                        "mkdir ev\n"
                                        "put local.txt ev/a.txt\n"
                                        "rename ev/a.txt ev/b.txt\n"
                                        "utimes ev/b.txt -1 -1 20:01:02-03:04:05 -1\n"
                                        "rm ev/b.txt\n"
                                        "rmdir ev\n"
                                        "put empty.txt existing.txt\n");
    ASSERT_TRUE(r.ok()) << r.output;

    const std::vector<Expected> expected = {
        {kMkdir, kDir, "Shared/Sales/ev"},
        {kCreate, kFile, "Shared/Sales/ev/a.txt"},
        {kModify, kFile, "Shared/Sales/ev/a.txt"},  // written, then closed
        {kRename, kFile, "Shared/Sales/ev/a.txt", "Shared/Sales/ev/b.txt"},
        {kModify, kFile, "Shared/Sales/ev/b.txt"},  // its times set
        {kUnlink, kFile, "Shared/Sales/ev/b.txt"},
        {kRmdir, kDir, "Shared/Sales/ev"},
        {kModify, kFile, "Shared/Sales/existing.txt"},  // overwritten with nothing
    };
    auto all_there = [&](const std::vector<ChangeEvent>& events) {
        return std::all_of(expected.begin(), expected.end(), [&](const Expected& x) {
            return has_event(events, x.optype, x.type, under("share", x.path),
                             x.rename_path.empty() ? "" : under("share", x.rename_path));
        });
    };
    // Waits for the whole set at once; the loop below then repeats the checks one by one, so that
    // after a timeout each missing event is named.
    const std::vector<ChangeEvent> events = app().change_events(all_there);
    for (const Expected& x : expected)
        EXPECT_TRUE(has_event(events, x.optype, x.type, under("share", x.path),
                              x.rename_path.empty() ? "" : under("share", x.rename_path)))
            << "missing event " << x.optype << " on " << x.path;
    // The files SetUp placed went straight to the disk and not through smbd, so events under
    // another uid have no place here.
    for (const ChangeEvent& e : events)
        EXPECT_EQ(e.uid, u1_) << e.path;
}

// Covers a new folder, a new file and an overwritten one, with read.txt as the counterpart: a file
// that was only fetched must not get the attribute.
TEST_F(EventsTest, WhatAUserCreatesOrChangesCarriesTheirName)
{
    const fs::path sales = fs::path(app().share_dir()) / "Shared" / "Sales";
    const SmbResult r = smb().smbclient(kUser1,
                                        "cd Shared/Sales\n"
                                        "mkdir folder\n"
                                        "put local.txt new.txt\n"
                                        "put local.txt existing.txt\n"
                                        "get read.txt read.txt\n");
    ASSERT_TRUE(r.ok()) << r.output;
    const char* const attribute = "user.orvane.last_smb_accessed_by";
    EXPECT_EQ(xattr(sales / "folder", attribute), kUser1);
    EXPECT_EQ(xattr(sales / "new.txt", attribute), kUser1);
    EXPECT_EQ(xattr(sales / "existing.txt", attribute), kUser1);
    EXPECT_EQ(xattr(sales / "read.txt", attribute), "<none>");
}

TEST_F(EventsTest, ReadsAreAuditedOnlyWhereTheShareAsksForIt)
{
    // The quiet share is read first, so a record wrongly made for it has had the longer time to
    // arrive when the files are examined.
    ASSERT_TRUE(smb().smbclient(kUser1, "get Shared/Sales/read.txt quiet.txt", "quiet").ok());
    ASSERT_TRUE(smb().smbclient(kUser1, "get Shared/Sales/read.txt audited.txt", "share").ok());
    ASSERT_TRUE(app().wait_for_audit("/share/Shared/Sales/read.txt"));

    const std::vector<AuditRecord> records = app().audit_records();
    // The wait above matched only the end of the path; this asks for the full one.
    const auto audited = std::find_if(records.begin(), records.end(), [&](const AuditRecord& a) {
        return a.path == under("share", "Shared/Sales/read.txt");
    });
    // Has to be an ASSERT, because the lines below dereference the iterator.
    ASSERT_NE(audited, records.end());
    EXPECT_EQ(audited->uid, u1_);
    EXPECT_EQ(audited->ip_address, "127.0.0.1");
    EXPECT_EQ(audited->size, 21u);
    for (const AuditRecord& a : records)
        EXPECT_EQ(a.path.find("/quiet/"), std::string::npos) << a.path;
}

// A connection that stays quiet after a read writes that read's audit record
// once the flush interval has passed, without waiting for another event or
// its end: a worker that crashed later would otherwise lose it.
TEST_F(EventsTest, AQuietConnectionWritesItsAuditRecordsAfterTheFlushInterval)
{
    // Set between the two phases, while the client is still connected. A record written only at
    // disconnect would come after the wait had given up and leave this false.
    bool written_while_connected = false;
    const auto out = session_in_phases(
        smb(), kUser1, {"get Shared/Sales/read.txt read.txt", "ls"},
        {[&] { written_while_connected = app().wait_for_audit("/share/Shared/Sales/read.txt"); }});
    ASSERT_EQ(out.size(), 2u);
    // Makes sure the read itself succeeded, so that a missing record cannot be blamed on a refused
    // get.
    EXPECT_EQ(out[0].find("NT_STATUS_"), std::string::npos) << out[0];
    EXPECT_TRUE(written_while_connected);
}
