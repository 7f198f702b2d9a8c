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

class ModuleTest : public ApplianceTest {
protected:
    // A share where ovtest1 has full access to Shared/Sales.
    void start_with_sales(SmbSandboxOptions options = {}, const std::string& libvfs = "")
    {
        start(std::move(options), libvfs);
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

    SmbResult refused = smb().smbclient(kUser1, "ls");
    EXPECT_FALSE(refused.ok()) << refused.output;
    EXPECT_FALSE(refused.has("Shared")) << refused.output;
    EXPECT_NE(smb().smbd_log().find("Failed to open /nonexistent/liborvanevfs.so"), std::string::npos);
    EXPECT_TRUE(smb().smbclient(kUser1, "ls", "plain").ok());
}
