// The module as Samba sees it: registration, the library it opens, and the
// security descriptor every client is shown.
#include <sys/stat.h>
#include <sys/xattr.h>

#include <filesystem>
#include <fstream>

#include "smb_test.h"
#include "test_users.h"

namespace fs = std::filesystem;
using namespace orvane::test;

namespace {

// Each test starts its own smbd and daemon through this fixture. A test that needs other shares or
// global settings fills in SmbSandboxOptions first, because they are passed on when the sandbox
// starts.
class ModuleTest : public ApplianceTest {
protected:
    // A share where ovtest1 has full access to Shared/Sales.
    void start_with_sales(SmbSandboxOptions options = {}, const std::string& libvfs = "")
    {
        start(std::move(options), libvfs);
        // GTEST_SKIP inside start() returns from start() alone, so the skip has to be checked
        // again here, and once more in each test after this helper. Without root there is no
        // appliance, and app() would dereference a null pointer.
        if (IsSkipped())
            return;
        fs::create_directories(fs::path(app().share_dir()) / "Shared" / "Sales");
        std::ofstream(fs::path(app().share_dir()) / "Shared" / "Sales" / "file.txt") << "sales figures\n";
        app().set_roles({{kUser1, Role::power_user}});
        ASSERT_TRUE(app().publish({{"Sales", {{account(kUser1)->uid, 7}}, {}, {}}}));
    }
};

}  // namespace

TEST_F(ModuleTest, RegistersAndServesTheShareBesideOtherShares)
{
    SmbShare missing{"broken", "orvane_mac_absent", {}};
    SmbShare plain{"plain", "", {}};
    SmbSandboxOptions options;
    // Assigning the list replaces the default one, so SmbShare{} has to be named again to keep
    // "share", the share that smbclient() uses when none is given.
    options.shares = {SmbShare{}, missing, plain};
    start_with_sales(options);
    if (IsSkipped())
        return;

    SmbResult listing = smb().smbclient(kUser1, "ls; cd Shared/Sales; get file.txt back.txt");
    EXPECT_TRUE(listing.ok()) << listing.output;
    EXPECT_EQ(listed_names(listing.output), (std::vector<std::string>{"Private", "Shared"})) << listing.output;
    EXPECT_NE(smb().smbd_log().find("orvane_mac: registered with VFS interface 47"), std::string::npos);
    EXPECT_TRUE(smb().smbclient(kUser1, "ls", "plain").ok());
    // Samba refuses a share whose VFS module cannot be loaded.
    EXPECT_FALSE(smb().smbclient(kUser1, "ls", "broken").ok());
}

TEST_F(ModuleTest, WithoutTheLibraryTheShareRefusesConnectsAndSmbdGoesOn)
{
    SmbSandboxOptions options;
    options.shares = {SmbShare{}, SmbShare{"plain", "", {}}};
    start_with_sales(options, "/nonexistent/liborvanevfs.so");
    if (IsSkipped())
        return;

    // The connect itself has to fail. The check for "Shared" in the output also rules out a
    // listing that was served and followed by an error.
    SmbResult refused = smb().smbclient(kUser1, "ls");
    EXPECT_FALSE(refused.ok()) << refused.output;
    EXPECT_FALSE(refused.has("Shared")) << refused.output;
    EXPECT_NE(smb().smbd_log().find("Failed to open /nonexistent/liborvanevfs.so"), std::string::npos);
    // Only the share that stacks the module is affected: the same smbd must still answer for a
    // share without it.
    EXPECT_TRUE(smb().smbclient(kUser1, "ls", "plain").ok());
}

TEST_F(ModuleTest, ClientsSeeOneFixedDescriptorAndChangeNothingOnDisk)
{
    SmbSandboxOptions options;
    options.global_parameters = {{"server min protocol", "NT1"}};  // for the UNIX extensions' chmod and chown
    start_with_sales(options);
    if (IsSkipped())
        return;
    const fs::path file = fs::path(app().share_dir()) / "Shared" / "Sales" / "file.txt";
    const auto other = account(kUser2);
    // The file gets an owner other than the connecting user, so a chown that reached the disk
    // would show: the request below names kUser1's uid, while st_uid must stay kUser2's.
    ASSERT_EQ(chown(file.c_str(), other->uid, other->gid), 0);
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);

    // What the query asks for decides which parts come back.
    // Numeric: type 0 is "allowed"; full file access for each entry.
    const std::string dacl = "ACL:S-1-3-0:0/0x0/0x001f01ff\nACL:S-1-3-1:0/0x0/0x001f01ff\n"
                             "ACL:S-1-1-0:0/0x0/0x001f01ff\n";
    // The values add up as bits: 3 brings owner and group, 4 the access list, and 7 (3 + 4) all of
    // them.
    const struct {
        const char* security_info;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    } queries[] = {
        {"7", {"OWNER:S-1-3-0\n", "GROUP:S-1-3-1\n", dacl}, {}},
        {"3", {"OWNER:S-1-3-0\n", "GROUP:S-1-3-1\n"}, {"ACL:"}},
        {"4", {dacl}, {"OWNER:S-1-3-0", "GROUP:S-1-3-1"}},
    };
    for (const auto& q : queries) {
        const SmbResult r = smb().smbcacls(kUser1, "Shared/Sales/file.txt",
                                           {"--numeric", std::string("--query-security-info=") + q.security_info});
        // A failed query has to stop the test here, since the checks for absent text would pass on
        // empty output.
        ASSERT_EQ(r.exit_code, 0) << r.output;
        // The expected texts end in a newline, so a longer value does not match, and the access
        // list is one string, which also fixes the order of its three entries.
        for (const std::string& text : q.present)
            EXPECT_TRUE(r.has(text)) << q.security_info << ": " << text << " missing:\n" << r.output;
        for (const std::string& text : q.absent)
            EXPECT_FALSE(r.has(text)) << q.security_info << ": " << text << " present:\n" << r.output;
    }
    // Self-relative, DACL present and protected.
    EXPECT_TRUE(smb().smbcacls(kUser1, "Shared/Sales/file.txt", {"--numeric"}).has("CONTROL:0x9004\n"));

    // Changes of the descriptor, the mode or the owner succeed and change
    // nothing.
    const SmbResult set = smb().smbcacls(kUser1, "Shared/Sales/file.txt", {"--set", "ACL:S-1-1-0:DENIED/0x0/FULL"});
    EXPECT_EQ(set.exit_code, 0) << set.output;
    // chmod and chown go over SMB1, hence "NT1" here and the lowered server minimum above.
    const SmbResult unix_ext = smb().smbclient(
        kUser1, "chmod Shared/Sales/file.txt 777; chown Shared/Sales/file.txt " + std::to_string(account(kUser1)->uid) +
                    " " + std::to_string(account(kUser1)->gid),
        "share", "NT1");
    EXPECT_TRUE(unix_ext.ok()) << unix_ext.output;
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The mask drops the file type bits. A chmod that took effect would leave 0777 here instead of
    // 0640.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, other->uid);
    // With a null buffer of size 0, getxattr returns the attribute's size, or -1 on failure, as
    // when it does not exist. A negative result thus shows that the requests left no stored ACL
    // behind.
    EXPECT_LT(getxattr(file.c_str(), "system.posix_acl_access", nullptr, 0), 0);
    EXPECT_LT(getxattr(file.c_str(), "security.NTACL", nullptr, 0), 0);
    // The read must still succeed after a request to deny everyone (S-1-1-0), on a file with mode
    // 0640 that belongs to another user.
    EXPECT_TRUE(smb().smbclient(kUser1, "get Shared/Sales/file.txt again.txt").ok());
}
