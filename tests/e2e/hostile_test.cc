// What a hostile client tries over SMB1, SMB2 and SMB3 to reach, change or
// destroy what the rules close to it, each beside the allowed neighbour that
// must keep working: a refusal reaches the client as an error and leaves the
// disk as it was.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "smb_test.h"
#include "test_users.h"

namespace fs = std::filesystem;
using namespace orvane::test;

namespace {

constexpr fs::perms kEveryone = fs::perms::all;

class HostileTest : public ApplianceTest {
protected:
    // The share's tree: ovtest1, a power user, has full rights on Work, may
    // only read Sales, may only navigate Work/NavLocked (and not open its
    // Sub at all), and has no entry on Secret or Proj.sb-x.
    void SetUp() override
    {
        SmbSandboxOptions options;
        options.shares = {SmbShare{},
                          SmbShare{"mac", "orvane_mac fruit streams_xattr", {{"fruit:resource", "stream"}}},
                          SmbShare{"pc", "orvane_mac", {{"orvane:allow_computeracct", "1"}}}};
        options.global_parameters = {{"server min protocol", "NT1"}, {"unix extensions", "yes"}};
        start(options);
        if (IsSkipped())
            return;
        for (const char* share : {"share", "mac", "pc"})
            make_tree(share);
        const uint32_t u1 = account(kUser1)->uid;
        ASSERT_TRUE(app().publish({{"Work", {{u1, 7}}, {}, {{"NavLocked", {{u1, 8}}, {}, {{"Sub", {{u1, 0}}, {}, {}}}}}},
                                   {"Sales", {{u1, 1}}, {}, {}},
                                   {"Secret", {}, {}, {}},
                                   {"Proj.sb-x", {}, {}, {}}}));
        app().set_roles({{kUser1, Role::power_user}, {kUser2, Role::power_user}});
        std::ofstream(local("local.txt")) << "from the client\n";
    }

    void make_tree(const std::string& share)
    {
        const fs::path root = app().share_dir(share);
        for (const char* dir : {"Shared/Work/Fixed", "Shared/Work/Plain/Deeper", "Shared/Work/NavLocked/Sub",
                                "Shared/Sales", "Shared/Secret", "Shared/Proj.sb-x"})
            fs::create_directories(root / dir);
        for (const char* file : {"Shared/Work/work.txt", "Shared/Work/NavLocked/Sub/sub.txt", "Shared/Sales/sales.txt",
                                 "Shared/Secret/secret.txt", "Shared/Proj.sb-x/inner.txt",
                                 "Private/ovtest2/theirs.txt"})
            std::ofstream(root / file) << "contents of " << file << "\n";
        ASSERT_EQ(setxattr((root / "Shared/Work/Fixed").c_str(), "user.orvane.fixed_folder", "", 0, 0), 0);
        // Modes that never refuse anyone: every refusal is the module's.
        for (const auto& entry : fs::recursive_directory_iterator(root / "Shared"))
            fs::permissions(entry.path(), kEveryone);
    }

    fs::path at(const std::string& relative, const std::string& share = "share")
    {
        return fs::path(app().share_dir(share)) / relative;
    }
    fs::path local(const std::string& name) { return fs::path(smb().client_dir()) / name; }

    SmbResult as_user1(const std::string& commands, const std::string& protocol = "SMB3",
                       const std::string& share = "share")
    {
        return smb().smbclient(kUser1, commands, share, protocol);
    }
};

bool refused(const SmbResult& r)
{
    return r.has("NT_STATUS_ACCESS_DENIED") || r.has("NT_STATUS_NOT_SUPPORTED") ||
           r.has("NT_STATUS_OBJECT_PATH_NOT_FOUND") || r.has("NT_STATUS_OBJECT_NAME_NOT_FOUND") ||
           r.has("NT_STATUS_MEDIA_WRITE_PROTECTED") || r.has("NT_STATUS_INVALID_PARAMETER") ||
           r.has("NT_STATUS_IO_REPARSE_TAG_NOT_HANDLED");
}

}  // namespace

// A rename that replaces an existing folder deletes it: a fixed folder
// cannot be destroyed that way, by any protocol.
TEST_F(HostileTest, ARenameOverAFolderPassesTheChecksOfDeletingIt)
{
    if (IsSkipped())
        return;
    for (const char* protocol : {"SMB3", "SMB2"}) {  // SMB1 has no rename that replaces
        SCOPED_TRACE(protocol);
        const SmbResult r = as_user1("mkdir Shared/Work/Decoy; rename Shared/Work/Decoy Shared/Work/Fixed -f", protocol);
        EXPECT_TRUE(r.denied()) << r.output;
        EXPECT_EQ(xattr(at("Shared/Work/Fixed"), "user.orvane.fixed_folder"), "");
        fs::remove_all(at("Shared/Work/Decoy"));
    }
    // A folder that is not fixed can be replaced by one who may delete it.
    const SmbResult ok = as_user1("mkdir Shared/Work/Decoy; mkdir Shared/Work/Empty; "
                                  "rename Shared/Work/Decoy Shared/Work/Empty -f");
    EXPECT_TRUE(ok.ok()) << ok.output;
    EXPECT_FALSE(fs::exists(at("Shared/Work/Decoy")));
    EXPECT_TRUE(fs::exists(at("Shared/Work/Empty")));
}

// Hard links are judged as creating their new name and writing and deleting
// their source; symbolic links cannot be made by clients at all.
TEST_F(HostileTest, LinksAreJudged)
{
    if (IsSkipped())
        return;
    struct Case {
        const char* what;
        std::string commands;
        bool allowed;
        std::string made;  // the name the command would make
    } cases[] = {
        {"a link to a file the user may only read", "hardlink Shared/Sales/sales.txt Shared/Work/link.txt", false,
         "Shared/Work/link.txt"},
        {"a link into a folder the user may only read", "hardlink Shared/Work/work.txt Shared/Sales/link.txt", false,
         "Shared/Sales/link.txt"},
        {"a link directly into Shared", "hardlink Shared/Work/work.txt Shared/link.txt", false, "Shared/link.txt"},
        {"a link to a file the user may not reach", "hardlink Shared/Secret/secret.txt Shared/Work/s.txt", false,
         "Shared/Work/s.txt"},
        {"a link inside a folder the user owns", "hardlink Shared/Work/work.txt Shared/Work/work2.txt", true,
         "Shared/Work/work2.txt"},
    };
    for (const char* protocol : {"SMB3", "NT1"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(protocol) + ": " + c.what);
            const SmbResult r = as_user1(c.commands, protocol);
            if (c.allowed) {
                EXPECT_TRUE(r.ok()) << r.output;
                EXPECT_TRUE(fs::exists(at(c.made)));
                fs::remove(at(c.made));
            } else {
                EXPECT_FALSE(r.ok()) << r.output;
                EXPECT_FALSE(fs::exists(at(c.made))) << r.output;
            }
        }
    }
    for (const char* target : {"../Secret/secret.txt", "/etc"}) {
        SCOPED_TRACE(target);
        const SmbResult r = as_user1(std::string("posix; symlink ") + target + " Shared/Work/link", "NT1");
        EXPECT_FALSE(r.ok()) << r.output;
        EXPECT_FALSE(fs::is_symlink(at("Shared/Work/link")));
    }
}

// A folder with entries of its own (or above entries below it) keeps them
// only under its name: a non-administrator may not rename or move it.
TEST_F(HostileTest, FoldersWithEntriesOfTheirOwnKeepTheirNames)
{
    if (IsSkipped())
        return;
    const SmbResult renamed = as_user1("rename Shared/Work/NavLocked Shared/Work/Opened");
    EXPECT_TRUE(renamed.denied()) << renamed.output;
    EXPECT_TRUE(fs::exists(at("Shared/Work/NavLocked/Sub/sub.txt")));
    const SmbResult read = as_user1("get Shared/Work/Opened/Sub/sub.txt got.txt");
    EXPECT_FALSE(read.ok());
    EXPECT_FALSE(fs::exists(local("got.txt")));
    // A folder without entries of its own moves freely.
    const SmbResult plain = as_user1("rename Shared/Work/Plain Shared/Work/Moved");
    EXPECT_TRUE(plain.ok()) << plain.output;
    EXPECT_TRUE(fs::exists(at("Shared/Work/Moved/Deeper")));
    // An administrator may.
    app().set_roles({{kUser1, Role::admin}});
    const SmbResult admin = as_user1("rename Shared/Work/NavLocked Shared/Work/Renamed");
    EXPECT_TRUE(admin.ok()) << admin.output;
}

// ".sb-" marks the safe-save files of desktop applications by their own
// name: a folder so named opens nothing below it.
TEST_F(HostileTest, SafeSaveNamesCountOnlyAsTheLastComponent)
{
    if (IsSkipped())
        return;
    const SmbResult read = as_user1("get Shared/Proj.sb-x/inner.txt got.txt");
    EXPECT_FALSE(read.ok()) << read.output;
    EXPECT_FALSE(fs::exists(local("got.txt")));
    const SmbResult write = as_user1("put local.txt Shared/Proj.sb-x/new.txt");
    EXPECT_FALSE(write.ok()) << write.output;
    EXPECT_FALSE(fs::exists(at("Shared/Proj.sb-x/new.txt")));
    // The safe-save file itself is still allowed where the user may only read.
    const SmbResult save = as_user1("put local.txt Shared/Sales/.sb-1234-abcd");
    EXPECT_TRUE(save.ok()) << save.output;
}

// Attributes, extended attributes and times of an object need write rights
// on it; a read-only computer account may change none of them.
TEST_F(HostileTest, MetadataChangesNeedWriteRights)
{
    if (IsSkipped())
        return;
    struct stat before_sales {}, before_shared {};
    ASSERT_EQ(stat(at("Shared/Sales/sales.txt").c_str(), &before_sales), 0);
    ASSERT_EQ(stat(at("Shared").c_str(), &before_shared), 0);
    const std::string dos_before = xattr(at("Shared"), "user.DOSATTRIB");
    const std::string kTimes = "2020:01:01-00:00:00 2020:01:01-00:00:00 2020:01:01-00:00:00 2020:01:01-00:00:00";
    struct Case {
        const char* what;
        std::string commands;
        bool allowed;
    } cases[] = {
        {"hiding Shared", "setmode Shared +h", false},
        {"hiding a read-only folder", "setmode Shared/Sales +h", false},
        {"hiding a read-only file", "setmode Shared/Sales/sales.txt +h", false},
        {"an EA on a read-only file", "setea Shared/Sales/sales.txt colour red", false},
        {"times of a read-only file", "utimes Shared/Sales/sales.txt " + kTimes, false},
        {"times of Private", "utimes Private " + kTimes, false},
        {"hiding a file the user may write", "setmode Shared/Work/work.txt +h", true},
        {"an EA on a file the user may write", "setea Shared/Work/work.txt colour red", true},
        {"times of a file the user may write", "utimes Shared/Work/work.txt " + kTimes, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const SmbResult r = as_user1(c.commands);
        if (c.allowed)
            EXPECT_TRUE(r.ok()) << r.output;
        else
            EXPECT_TRUE(refused(r)) << r.output;
    }
    struct stat after {};
    ASSERT_EQ(stat(at("Shared/Sales/sales.txt").c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, before_sales.st_mtim.tv_sec);
    EXPECT_EQ(xattr(at("Shared/Sales/sales.txt"), "user.DOSATTRIB"), "<none>");
    EXPECT_EQ(xattr(at("Shared/Sales/sales.txt"), "user.colour"), "<none>");
    EXPECT_EQ(xattr(at("Shared"), "user.DOSATTRIB"), dos_before);
    EXPECT_NE(xattr(at("Shared/Work/work.txt"), "user.colour"), "<none>");

    // A writer's own handle still sets times (Samba's write-time update).
    const SmbResult put = as_user1("put local.txt Shared/Work/written.txt");
    EXPECT_TRUE(put.ok()) << put.output;

    // A computer account that may only read changes nothing either.
    for (const std::string& commands : {std::string("setmode Shared/Work/work.txt +r"),
                                        std::string("setea Shared/Work/work.txt size large"),
                                        "utimes Shared/Work/work.txt " + kTimes}) {
        SCOPED_TRACE(commands);
        const SmbResult r = smb().smbclient(kComputer, commands, "pc");
        EXPECT_TRUE(refused(r)) << r.output;
    }
    EXPECT_EQ(xattr(at("Shared/Work/work.txt", "pc"), "user.size"), "<none>");
    EXPECT_EQ(xattr(at("Shared/Work/work.txt", "pc"), "user.DOSATTRIB"), "<none>");
}

// The first component of a path matches in any letter case, as every
// other component does.
TEST_F(HostileTest, NamesMatchInAnyCaseAtEveryLevel)
{
    if (IsSkipped())
        return;
    for (const char* protocol : {"SMB3", "NT1"}) {
        SCOPED_TRACE(protocol);
        fs::remove(local("got.txt"));
        const SmbResult get = as_user1("get sHaReD/wOrK/work.txt got.txt", protocol);
        EXPECT_TRUE(get.ok()) << get.output;
        EXPECT_TRUE(fs::exists(local("got.txt")));
        const SmbResult cd = as_user1("cd shared; cd work; ls", protocol);
        EXPECT_TRUE(cd.ok()) << cd.output;
        EXPECT_TRUE(cd.has("work.txt")) << cd.output;
    }
    // Case never opens what the rules close.
    const SmbResult secret = as_user1("get sHaReD/sEcReT/secret.txt got2.txt");
    EXPECT_FALSE(secret.ok());
    EXPECT_FALSE(fs::exists(local("got2.txt")));
}

// On a share set up for macOS clients, streams are judged as their file.
TEST_F(HostileTest, StreamsAreJudgedAsTheirFile)
{
    if (IsSkipped())
        return;
    const SmbResult put = as_user1("put local.txt Shared/Work/s2.txt; put local.txt Shared/Work/s2.txt:extra; "
                                   "get Shared/Work/s2.txt:extra back.txt",
                                   "SMB3", "mac");
    EXPECT_TRUE(put.ok()) << put.output;
    EXPECT_TRUE(fs::exists(local("back.txt")));
    // A stream of a file the user may only read can be read, neither
    // written nor removed; one of a file the user may not reach cannot.
    const std::string stream = "user.DosStream.kept:$DATA";
    ASSERT_EQ(setxattr(at("Shared/Sales/sales.txt", "mac").c_str(), stream.c_str(), "kept", 5, 0), 0);
    ASSERT_EQ(setxattr(at("Shared/Secret/secret.txt", "mac").c_str(), stream.c_str(), "kept", 5, 0), 0);
    struct Case {
        const char* what;
        std::string commands;
        bool allowed;
    } cases[] = {
        {"reading a stream of a read-only file", "get Shared/Sales/sales.txt:kept kept.txt", true},
        {"writing a stream of a read-only file", "put local.txt Shared/Sales/sales.txt:extra", false},
        {"removing a stream of a read-only file", "del Shared/Sales/sales.txt:kept", false},
        {"reading a stream of a closed file", "get Shared/Secret/secret.txt:kept x.txt", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const SmbResult r = as_user1(c.commands, "SMB3", "mac");
        EXPECT_EQ(r.ok(), c.allowed) << r.output;
    }
    EXPECT_EQ(xattr(at("Shared/Sales/sales.txt", "mac"), "user.DosStream.extra:$DATA"), "<none>");
    EXPECT_NE(xattr(at("Shared/Sales/sales.txt", "mac"), stream), "<none>");
    EXPECT_FALSE(fs::exists(local("x.txt")));
}

// A user watching the whole share hears nothing from another user's Private
// folder or from below a folder they may not open: the module's shares
// honour the change notify privilege, so Samba asks the module whether the
// receiver may reach each name's folder. (Samba asks about the folders only:
// the names directly inside a folder the user may open but a listing hides,
// such as the files of a folder they may only navigate, still reach them.)
TEST_F(HostileTest, NotificationsCarryOnlyNamesTheReceiverMayReach)
{
    if (IsSkipped())
        return;
    app().set_roles({{kUser1, Role::power_user}, {kUser2, Role::admin}});
    const std::string log = smb().root() + "/notify.log";
    BackgroundProcess watcher = smb().smbclient_background(kUser1, "notify \\", log);
        std::this_thread::sleep_for(std::chrono::seconds(1));
    const SmbResult made = smb().smbclient(kUser2, "put local.txt Private/ovtest2/private-note.txt; "
                                                   "put local.txt Shared/Secret/secret-note.txt; "
                                                   "put local.txt Shared/Work/NavLocked/Sub/sub-note.txt; "
                                                   "put local.txt Shared/Work/work-note.txt");
    ASSERT_TRUE(made.ok()) << made.output;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    watcher.stop();
    std::ifstream in(log);
    const std::string heard((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(heard.find("work-note.txt"), std::string::npos) << heard;
    for (const char* closed : {"private-note.txt", "secret-note.txt", "sub-note.txt"})
        EXPECT_EQ(heard.find(closed), std::string::npos) << closed << " in:\n" << heard;
    // The share's configuration lacks the setting; the module says so.
    EXPECT_NE(smb().smbd_log().find("does not set \"honor change notify privilege = yes\""), std::string::npos);
}
