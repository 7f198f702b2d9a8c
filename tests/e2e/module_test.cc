// The module stacked on a share of a real smbd, driven by smbclient.
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "smb_test.h"
#include "test_users.h"

namespace fs = std::filesystem;
using namespace orvane::test;

namespace {

std::string read_text(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class ModuleTest : public SmbTest {};

}  // namespace

TEST_F(ModuleTest, ShareWorksOnlyWithTheModuleLoaded)
{
    SmbShare missing;
    missing.name = "broken";
    missing.vfs_objects = "orvane_mac_absent";
    SmbSandboxOptions options;
    options.shares = {SmbShare{}, missing};
    start(options);
    if (IsSkipped())
        return;

    SmbResult listing = smb().smbclient(kUser1, "ls");
    EXPECT_TRUE(listing.ok()) << listing.output;
    EXPECT_TRUE(listing.has("Shared")) << listing.output;
    EXPECT_TRUE(listing.has("Private")) << listing.output;
    EXPECT_NE(smb().smbd_log().find("orvane_mac: registered with VFS interface 47"), std::string::npos);

    // Samba refuses a share whose VFS module cannot be loaded, so a working
    // share above proves that orvane_mac loaded.
    SmbResult broken = smb().smbclient(kUser1, "ls", "broken");
    EXPECT_FALSE(broken.ok()) << broken.output;
}

TEST_F(ModuleTest, UserCanWorkWithFilesAndFolders)
{
    start();
    if (IsSkipped())
        return;
    const fs::path shared = fs::path(smb().share_dir()) / "Shared";
    const fs::path own = fs::path(smb().share_dir()) / "Private" / kUser1;
    std::ofstream(fs::path(smb().client_dir()) / "local.txt") << "hello over SMB\n";

    struct Step {
        const char* what;
        const char* user;
        std::string commands;
        bool allowed;
        std::function<bool()> on_disk;
    } steps[] = {
        {"mkdir", kUser1, "cd Shared; mkdir d1", true, [&] { return fs::is_directory(shared / "d1"); }},
        {"put", kUser1, "cd Shared/d1; put local.txt f.txt", true,
         [&] { return read_text(shared / "d1" / "f.txt") == "hello over SMB\n"; }},
        {"get", kUser1, "cd Shared/d1; get f.txt back.txt", true,
         [&] { return read_text(fs::path(smb().client_dir()) / "back.txt") == "hello over SMB\n"; }},
        {"rename", kUser1, "cd Shared/d1; rename f.txt g.txt", true,
         [&] { return !fs::exists(shared / "d1" / "f.txt") && fs::exists(shared / "d1" / "g.txt"); }},
        {"rm", kUser1, "cd Shared/d1; rm g.txt", true, [&] { return fs::is_empty(shared / "d1"); }},
        {"rmdir", kUser1, "cd Shared; rmdir d1", true, [&] { return !fs::exists(shared / "d1"); }},
        {"own private folder", kUser1, std::string("cd Private/") + kUser1 + "; mkdir mine; put local.txt mine/x.txt", true,
         [&] { return fs::exists(own / "mine" / "x.txt"); }},
        {"another user's private folder", kUser2, std::string("cd Private/") + kUser1 + "; put local.txt intruder.txt",
         false, [&] { return !fs::exists(own / "intruder.txt"); }},
    };
    for (const Step& step : steps) {
        SmbResult r = smb().smbclient(step.user, step.commands);
        if (step.allowed) {
            EXPECT_TRUE(r.ok()) << step.what << ":\n" << r.output;
        } else {
            EXPECT_TRUE(r.denied()) << step.what << ":\n" << r.output;
        }
        EXPECT_TRUE(step.on_disk()) << step.what;
    }

    SmbResult listing = smb().smbclient(kUser1, std::string("cd Private/") + kUser1 + "/mine; ls");
    EXPECT_TRUE(listing.has("x.txt")) << listing.output;
}
