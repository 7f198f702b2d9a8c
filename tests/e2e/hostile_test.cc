// What a hostile client tries over SMB1, SMB2 and SMB3 to reach, change or
// destroy what the rules close to it, each beside the allowed neighbour that
// must keep working: a refusal reaches the client as an error and leaves the
// disk as it was. Where a step is one action that orvane-why names,
// orvane-why gives the client's answer.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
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
    // Sub at all), and has no entry on Secret or Proj.sb-x. Work holds two
    // folders whose names differ only in case: case is ovtest1's, Case
    // ovtest2's.
    void SetUp() override
    {
        SmbSandboxOptions options;
        options.shares = {SmbShare{"share", "orvane_mac", {{"orvane:enable audit", "yes"}}},
                          SmbShare{"streams", "orvane_mac streams_xattr", {}},
                          SmbShare{"mac", "orvane_mac fruit streams_xattr", {{"fruit:resource", "stream"}}},
                          SmbShare{"pc", "orvane_mac", {{"orvane:allow_computeracct", "1"}}}};
        options.global_parameters = {{"server min protocol", "NT1"}, {"unix extensions", "yes"}};
        start(options);
        if (IsSkipped())
            return;
        for (const char* share : {"share", "streams", "mac", "pc"})
            make_tree(share);
        u1_ = account(kUser1)->uid;
        u2_ = account(kUser2)->uid;
        ASSERT_TRUE(app().publish({{"Work",
                                    {{u1_, 7}, {u2_, 8}},
                                    {},
                                    {{"NavLocked", {{u1_, 8}}, {}, {{"Sub", {{u1_, 0}}, {}, {}}}},
                                     {"case", {{u1_, 7}}, {}, {}},
                                     {"Case", {{u2_, 7}, {u1_, 0}}, {}, {}}}},
                                   {"Sales", {{u1_, 1}}, {}, {}},
                                   {"Secret", {}, {}, {}},
                                   {"Proj.sb-x", {}, {}, {}}}));
        app().set_roles({{kUser1, Role::power_user}, {kUser2, Role::power_user}});
        std::ofstream(local("local.txt")) << "from the client\n";
    }

    void make_tree(const std::string& share)
    {
        const fs::path root = app().share_dir(share);
        for (const char* dir : {"Shared/Work/Fixed", "Shared/Work/Plain/Deeper", "Shared/Work/NavLocked/Sub",
                                "Shared/Work/case", "Shared/Work/Case", "Shared/Sales", "Shared/Secret",
                                "Shared/Proj.sb-x"})
            fs::create_directories(root / dir);
        for (const char* file : {"Shared/Work/work.txt", "Shared/Work/NavLocked/Sub/sub.txt",
                                 "Shared/Work/NavLocked/nav.txt", "Shared/Work/case/lower.txt",
                                 "Shared/Work/Case/upper.txt", "Shared/Sales/sales.txt", "Shared/Secret/secret.txt",
                                 "Shared/Proj.sb-x/inner.txt", "Private/ovtest1/mine.txt",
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

    // Runs smbclient's commands as `user`; where they are one action that
    // orvane-why names, orvane-why is asked first (the client's action may
    // change the disk) and must give the client's answer. A computer
    // account's are never asked: the map plays no part for them.
    SmbResult client(const std::string& user, const std::string& commands, const std::string& protocol = "SMB3",
                     const std::string& share = "share")
    {
        std::string failure;
        const std::optional<bool> why =
            user == kComputer ? std::nullopt : why_allows(app().share_dir(share), user, commands, failure);
        EXPECT_TRUE(failure.empty()) << commands << ": " << failure;
        const SmbResult r = smb().smbclient(user, commands, share, protocol);
        if (why.has_value()) {
            EXPECT_EQ(*why, r.ok()) << user << ": " << commands << " (" << protocol << " on " << share
                                    << "): orvane-why says " << (*why ? "allowed" : "refused") << ", smbclient:\n"
                                    << r.output;
        }
        return r;
    }

    SmbResult as_user1(const std::string& commands, const std::string& protocol = "SMB3",
                       const std::string& share = "share")
    {
        return client(kUser1, commands, protocol, share);
    }

    uid_t u1_ = 0, u2_ = 0;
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
        const SmbResult r = client(kComputer, commands, "SMB3", "pc");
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
    const SmbResult made = client(kUser2, "put local.txt Private/ovtest2/private-note.txt; "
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

// A folder's named streams and the extended attributes clients see as its
// EAs are its data: one who may only navigate the folder reads, lists and
// writes none of them, on a share with streams and on one for macOS
// clients, by every protocol; one who may read the folder reads them.
// Finder's information of a folder stays readable to whoever may see it.
TEST_F(HostileTest, AFoldersStreamsAndEasAreItsData)
{
    if (IsSkipped())
        return;
    app().set_roles({{kUser1, Role::power_user}, {kUser2, Role::admin}});
    std::ofstream(local("notes.txt")) << "the folder's notes\n";
    // Finder's information: 60 bytes, "AFP" and version 1.0, a file type.
    std::string afpinfo("AFP\0\0\0\x01\0\0\0\0\0\x80\0\0\0", 16);
    afpinfo += std::string("TEXTttxt") + std::string(24, '\0') + std::string(12, '\0');
    std::ofstream(local("afpinfo.bin"), std::ios::binary) << afpinfo;
    for (const char* share : {"streams", "mac"}) {
        const bool mac = std::string(share) == "mac";
        for (const char* folder : {"Shared/Work/NavLocked", "Shared/Work/Plain"}) {
            std::string setup = std::string("put notes.txt ") + folder + ":notes; setea " + folder + " colour red";
            if (mac)
                setup += std::string("; put notes.txt ") + folder + ":AFP_Resource; put afpinfo.bin " + folder +
                         ":AFP_AfpInfo";
            const SmbResult made = client(kUser2, setup, "SMB3", share);
            ASSERT_TRUE(made.ok()) << share << ": " << made.output;
        }
    }
    struct Case {
        const char* what;
        std::string commands;  // %F: the folder
        bool needs_read;       // refused where the user may only navigate
        bool mac_only;
    } cases[] = {
        {"reading a stream", "get %F:notes got.txt", true, false},
        {"reading the resource fork", "get %F:AFP_Resource got.txt", true, true},
        {"writing a stream", "put notes.txt %F:mine", true, false},
        {"reading Finder's information", "get %F:AFP_AfpInfo got.txt", false, true},
    };
    for (const char* share : {"streams", "mac"}) {
        const bool mac = std::string(share) == "mac";
        for (const char* protocol : {"NT1", "SMB2", "SMB3"}) {
            for (const char* folder : {"Shared/Work/NavLocked", "Shared/Work/Plain"}) {
                const bool navigation_only = std::string(folder).find("NavLocked") != std::string::npos;
                const auto with_folder = [&](std::string text) {
                    for (size_t at; (at = text.find("%F")) != std::string::npos;)
                        text.replace(at, 2, folder);
                    return text;
                };
                for (const Case& c : cases) {
                    if (c.mac_only && !mac)
                        continue;
                    SCOPED_TRACE(std::string(share) + " " + protocol + " " + folder + ": " + c.what);
                    fs::remove(local("got.txt"));
                    const SmbResult r = as_user1(with_folder(c.commands), protocol, share);
                    const bool allowed = !(c.needs_read && navigation_only);
                    EXPECT_EQ(r.ok(), allowed) << r.output;
                    if (!allowed && c.commands.rfind("get", 0) == 0) {
                        EXPECT_FALSE(fs::exists(local("got.txt")));
                    }
                }
                SCOPED_TRACE(std::string(share) + " " + protocol + " " + folder);
                // The stream list and the EAs: hidden, not refused.
                const SmbResult info = as_user1(with_folder("allinfo %F; geteas %F"), protocol, share);
                EXPECT_EQ(info.has(":notes"), !navigation_only) << info.output;
                EXPECT_EQ(info.has("colour"), !navigation_only) << info.output;
                if (mac) {
                    EXPECT_EQ(info.has("AFP_Resource"), !navigation_only) << info.output;
                }
            }
        }
        // What the refused writes left: the folder's own stream only.
        EXPECT_EQ(xattr(at("Shared/Work/NavLocked", share), "user.DosStream.mine:$DATA"), "<none>");
        EXPECT_NE(xattr(at("Shared/Work/Plain", share), "user.DosStream.mine:$DATA"), "<none>");
        EXPECT_NE(xattr(at("Shared/Work/NavLocked", share), "user.DosStream.notes:$DATA"), "<none>");
    }
}

// SMB1 lets a client's second session use the tree connect of its first:
// every request is judged, recorded and audited as its own session's user.
TEST_F(HostileTest, EachSessionIsJudgedAsItsOwnUser)
{
    if (IsSkipped())
        return;
    const std::string logon = std::string("logon ") + kUser2 + " " + SmbSandbox::password() + "; ";
    // ovtest2, a standard user, through ovtest1's tree connect.
    app().set_roles({{kUser1, Role::power_user}});
    for (const char* command : {"get Shared/Work/work.txt got.txt", "get Private/ovtest1/mine.txt got.txt",
                                "put local.txt Shared/Work/by2.txt", "ls Shared/Work/*"}) {
        SCOPED_TRACE(command);
        fs::remove(local("got.txt"));
        const SmbResult r = as_user1(logon + command, "NT1");
        EXPECT_TRUE(refused(r)) << r.output;
        EXPECT_TRUE(listed_names(r.output).empty()) << r.output;
        EXPECT_FALSE(fs::exists(local("got.txt")));
    }
    EXPECT_FALSE(fs::exists(at("Shared/Work/by2.txt")));
    // The first session's user keeps working.
    const SmbResult first = as_user1("get Shared/Work/work.txt got.txt", "NT1");
    EXPECT_TRUE(first.ok()) << first.output;

    // The other way round: what ovtest2 may do through ovtest1's tree
    // connect is recorded as ovtest2's.
    app().set_roles({{kUser2, Role::power_user}});
    ASSERT_TRUE(app().publish({{"Work", {{u2_, 7}}, {}, {}}}));
    std::ofstream(at("Shared/Work/for2.txt")) << "read by the second session\n";
    const SmbResult second =
        as_user1(logon + "put local.txt Shared/Work/by2.txt; get Shared/Work/for2.txt got2.txt", "NT1");
    EXPECT_TRUE(second.ok()) << second.output;
    EXPECT_EQ(xattr(at("Shared/Work/by2.txt"), "user.orvane.last_smb_accessed_by"), kUser2);
    const auto by2 = [](const ChangeEvent& e) { return e.path.find("by2.txt") != std::string::npos; };
    const auto events =
        app().change_events([&](const std::vector<ChangeEvent>& e) { return std::any_of(e.begin(), e.end(), by2); });
    for (const ChangeEvent& e : events) {
        if (by2(e)) {
            EXPECT_EQ(e.uid, u2_) << e.path;
        }
    }
    ASSERT_TRUE(app().wait_for_audit("Shared/Work/for2.txt"));
    for (const AuditRecord& r : app().audit_records()) {
        if (r.path.find("Shared/Work/for2.txt") != std::string::npos) {
            EXPECT_EQ(r.uid, u2_) << r.path;
        }
    }
}

// Two folders whose names differ only in case each keep their own entries.
// (A name of one that the user may not see answers as absent, so Samba's
// case-insensitive resolution takes it to the other when the user may see
// that one: a write lands where the user may write, never in the other.)
TEST_F(HostileTest, FoldersWhoseNamesDifferInCaseKeepTheirOwnRules)
{
    if (IsSkipped())
        return;
    struct Case {
        const char* user;
        const char* own;      // the file in the user's folder
        const char* other;    // the file in the other user's folder
        const char* foreign;  // the other user's folder
    } cases[] = {
        {kUser1, "Shared/Work/case/lower.txt", "Shared/Work/Case/upper.txt", "Shared/Work/Case"},
        {kUser2, "Shared/Work/Case/upper.txt", "Shared/Work/case/lower.txt", "Shared/Work/case"},
    };
    for (const char* protocol : {"NT1", "SMB3"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(protocol) + " " + c.user);
            fs::remove(local("got.txt"));
            const SmbResult own = client(c.user, std::string("get ") + c.own + " got.txt", protocol);
            EXPECT_TRUE(own.ok()) << own.output;
            EXPECT_TRUE(fs::exists(local("got.txt")));
            fs::remove(local("got.txt"));
            const SmbResult other = client(c.user, std::string("get ") + c.other + " got.txt", protocol);
            EXPECT_TRUE(refused(other)) << other.output;
            EXPECT_FALSE(fs::exists(local("got.txt")));
            client(c.user, std::string("put local.txt ") + c.foreign + "/new.txt", protocol);
            EXPECT_FALSE(fs::exists(at(std::string(c.foreign) + "/new.txt")));
            fs::remove(at("Shared/Work/case/new.txt"));
            fs::remove(at("Shared/Work/Case/new.txt"));
        }
    }
}

// The owner of a Private folder is its owner however the client spells
// Private or the folder's name; nobody else becomes one that way.
TEST_F(HostileTest, PrivateFoldersAreTheirOwnersInAnyCase)
{
    if (IsSkipped())
        return;
    for (const char* protocol : {"NT1", "SMB3"}) {
        SCOPED_TRACE(protocol);
        fs::remove(local("got.txt"));
        const SmbResult get = as_user1("get PRIVATE/ovtest1/mine.txt got.txt", protocol);
        EXPECT_TRUE(get.ok()) << get.output;
        EXPECT_TRUE(fs::exists(local("got.txt")));
        const SmbResult put = as_user1("put local.txt private/OVTEST1/new.txt", protocol);
        EXPECT_TRUE(put.ok()) << put.output;
        EXPECT_TRUE(fs::exists(at("Private/ovtest1/new.txt")));
        fs::remove(at("Private/ovtest1/new.txt"));
        fs::remove(local("got.txt"));
        const SmbResult theirs = as_user1("get PRIVATE/OVTEST2/theirs.txt got.txt", protocol);
        EXPECT_TRUE(refused(theirs)) << theirs.output;
        EXPECT_FALSE(fs::exists(local("got.txt")));
    }
}

// A name that a listing hides answers as an absent name does, so that
// guessing names tells nothing; the listing itself shows neither.
TEST_F(HostileTest, HiddenNamesAnswerAsAbsentOnes)
{
    if (IsSkipped())
        return;
    struct Pair {
        const char* hidden;
        const char* absent;
    } pairs[] = {
        {"Shared/Secret/secret.txt", "Shared/Nothing/secret.txt"},
        {"Shared/Secret", "Shared/Nothing"},
        {"Shared/Work/NavLocked/nav.txt", "Shared/Work/NavLocked/none.txt"},
        {"Shared/Work/NavLocked/Sub", "Shared/Work/NavLocked/None"},
        {"Shared/Work/NavLocked/Sub/sub.txt", "Shared/Work/NavLocked/None/sub.txt"},
        {"Private/ovtest2", "Private/nobody"},
        {"Private/ovtest2/theirs.txt", "Private/nobody/theirs.txt"},
    };
    const auto status = [](const SmbResult& r) {
        const size_t at = r.output.find("NT_STATUS_");
        return at == std::string::npos ? std::string("none")
                                        : r.output.substr(at, r.output.find_first_of(" \n", at) - at);
    };
    for (const char* protocol : {"NT1", "SMB2", "SMB3"}) {
        for (const Pair& p : pairs) {
            for (const char* command : {"get %s got.txt", "allinfo %s", "cd %s"}) {
                const auto run = [&](const char* name) {
                    std::string text = command;
                    text.replace(text.find("%s"), 2, name);
                    return as_user1(text, protocol);
                };
                SCOPED_TRACE(std::string(protocol) + " " + command + " " + p.hidden);
                const SmbResult hidden = run(p.hidden);
                const SmbResult absent = run(p.absent);
                EXPECT_NE(status(hidden), "none") << hidden.output;
                EXPECT_EQ(status(hidden), status(absent)) << hidden.output << "\n" << absent.output;
            }
        }
    }
    EXPECT_FALSE(fs::exists(local("got.txt")));
    const SmbResult listed = as_user1("ls Shared/*; ls Shared/Work/NavLocked/*; ls Private/*");
    for (const char* name : {"Secret", "nav.txt", "Sub", "ovtest2"})
        EXPECT_FALSE(listed.has(name)) << name << " in\n" << listed.output;
    EXPECT_TRUE(listed.has("ovtest1")) << listed.output;
}

// A worker whose session met refusals under a new map ends cleanly, with the
// audit records it held. A name Samba does not find in a folder makes it
// scan that folder; when the rules refuse the scan's listing, its directory
// handle must still be one Samba closes (a worker ended with one left open
// panics, and its unflushed audit records are lost).
TEST_F(HostileTest, AWorkerEndsCleanlyAfterRefusalsUnderANewMap)
{
    if (IsSkipped())
        return;
    std::ofstream(at("Shared/Sales/audited.txt")) << "read before the refusals\n";
    const auto map = [&](bool work) {
        return std::vector<MapFolder>{{"Work", work ? std::vector<std::pair<uint32_t, int>>{{u1_, 7}, {u2_, 7}}
                                                    : std::vector<std::pair<uint32_t, int>>{{u2_, 7}},
                                       {},
                                       {}},
                                      {"Sales", {{u1_, 7}}, {}, {}}};
    };
    ASSERT_TRUE(app().publish(map(true)));
    const std::string put_and_remove = "put local.txt Shared/Work/p.txt\ndel Shared/Work/p.txt";
    const auto out = session_in_phases(smb(), kUser1, {"get Shared/Sales/audited.txt got.txt\n" + put_and_remove,
                                                       put_and_remove},
                                       {[&] { ASSERT_TRUE(app().publish(map(false))); }});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].find("NT_STATUS_"), std::string::npos) << out[0];
    EXPECT_NE(out[1].find("NT_STATUS_"), std::string::npos) << out[1];
    EXPECT_FALSE(fs::exists(at("Shared/Work/p.txt")));
    ASSERT_TRUE(app().wait_for_audit("Shared/Sales/audited.txt"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(smb().smbd_log().find("PANIC"), std::string::npos) << smb().smbd_log();
}
