// What each kind of user may see and do through SMB: a standard user, a
// power user and an administrator (by the group map's reserved groups), and
// a computer account under each "orvane:allow_computeracct" value, in the
// share root, Shared's top folders, deeper in Shared, and the Private
// folders. A refusal reaches the client as access denied (or, for a name
// the user may not see, as the name not found) and leaves the disk as it
// was.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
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

bool contains(const std::vector<std::string>& names, const std::string& name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

// A name the user may not see answers as an absent name does (not found);
// what the user may see but not do is refused (access denied).
enum class Outcome { allowed, denied, absent };

struct Step {
    const char* what;
    const char* user;
    Role role;
    std::string commands;
    Outcome outcome;
    std::function<bool()> on_disk = [] { return true; };
    std::vector<std::string> listed = {};  // names the listing must show
    std::vector<std::string> hidden = {};  // names it must not show
};

class AccessTest : public ApplianceTest {
protected:
    // The share's tree on disk; `share` names the share in the sandbox.
    void make_tree(const std::string& share = "share")
    {
        const fs::path root = app().share_dir(share);
        for (const char* dir : {"Shared/Sales/Deep", "Shared/Sales/Fixed", "Shared/ReadOnly", "Shared/NavOnly/Inner",
                                "Shared/Hidden/Empty"})
            fs::create_directories(root / dir);
        for (const char* file : {"Shared/Sales/file.txt", "Shared/Sales/Deep/deep.txt", "Shared/ReadOnly/doc.txt",
                                 "Shared/NavOnly/secret.txt", "Shared/NavOnly/Inner/inner.txt", "Shared/Hidden/h.txt",
                                 "Private/ovtest1/notes.txt", "Private/ovtest2/theirs.txt"})
            std::ofstream(root / file) << "contents of " << file << "\n";
        ASSERT_EQ(setxattr((root / "Shared/Sales/Fixed").c_str(), "user.orvane.fixed_folder", "", 0, 0), 0);
        // Modes that never refuse anyone, so that every refusal is the
        // module's; but Sales is root's alone, so that what the map allows
        // there works only because the module performs it as root.
        for (const auto& entry : fs::recursive_directory_iterator(root / "Shared"))
            fs::permissions(entry.path(), entry.is_directory() ? fs::perms::all : all_read_write);
        fs::permissions(root / "Private/ovtest2", fs::perms::all);
        fs::permissions(root / "Private/ovtest2/theirs.txt", all_read_write);
        for (const auto& entry : fs::recursive_directory_iterator(root / "Shared/Sales"))
            fs::permissions(entry.path(), entry.is_directory() ? fs::perms::owner_all : fs::perms::owner_read);
        fs::permissions(root / "Shared/Sales", fs::perms::owner_all);
    }

    static constexpr fs::perms all_read_write = fs::perms::owner_read | fs::perms::owner_write |
                                                fs::perms::group_read | fs::perms::group_write |
                                                fs::perms::others_read | fs::perms::others_write;

    // Both test users get the same entries, so either can play any role.
    bool publish_map()
    {
        const uint32_t u1 = account(kUser1)->uid, u2 = account(kUser2)->uid;
        auto both = [&](int mask) { return std::vector<std::pair<uint32_t, int>>{{u1, mask}, {u2, mask}}; };
        return app().publish({{"Sales", both(7), {}, {}},
                              {"ReadOnly", both(1), {}, {}},
                              {"NavOnly", both(8), {}, {{"Inner", both(3), {}, {}}}},
                              {"Hidden", {}, {}, {}}});
    }

    // Each step through smbclient, and orvane-why beside it where the step
    // is one action it names (a computer account's never: the map plays no
    // part for them).
    void run(const std::vector<Step>& steps, const std::string& share = "share")
    {
        for (const Step& step : steps) {
            app().set_roles({{step.user, step.role}});
            std::string why_failure;
            const std::optional<bool> why = std::string(step.user) == kComputer
                                                ? std::nullopt
                                                : why_allows(app().share_dir(share), step.user, step.commands, why_failure);
            EXPECT_TRUE(why_failure.empty()) << step.what << ": " << why_failure;
            const SmbResult r = smb().smbclient(step.user, step.commands, share);
            if (why.has_value()) {
                EXPECT_EQ(*why, step.outcome == Outcome::allowed)
                    << step.what << ": orvane-why says " << (*why ? "allowed" : "refused") << ":\n" << r.output;
            }
            if (step.outcome == Outcome::allowed)
                EXPECT_TRUE(r.ok()) << step.what << ":\n" << r.output;
            else if (step.outcome == Outcome::denied)
                EXPECT_TRUE(r.denied()) << step.what << ":\n" << r.output;
            else
                EXPECT_TRUE(r.has("NT_STATUS_OBJECT_NAME_NOT_FOUND") || r.has("NT_STATUS_OBJECT_PATH_NOT_FOUND"))
                    << step.what << ":\n" << r.output;
            EXPECT_TRUE(step.on_disk()) << step.what << ": the disk is not as expected";
            const std::vector<std::string> names = listed_names(r.output);
            for (const std::string& name : step.listed)
                EXPECT_TRUE(contains(names, name)) << step.what << ": " << name << " not listed:\n" << r.output;
            for (const std::string& name : step.hidden)
                EXPECT_FALSE(contains(names, name)) << step.what << ": " << name << " listed:\n" << r.output;
        }
    }

    fs::path at(const std::string& relative, const std::string& share = "share")
    {
        return fs::path(app().share_dir(share)) / relative;
    }
    fs::path local(const std::string& name) { return fs::path(smb().client_dir()) / name; }
};

}  // namespace

TEST_F(AccessTest, EachKindOfUserEverywhereInTheShare)
{
    start();
    if (IsSkipped())
        return;
    make_tree();
    ASSERT_TRUE(publish_map());
    std::ofstream(local("local.txt")) << "from the client\n";
    const auto exists = [&](const char* p) { return [&, p] { return fs::exists(at(p)); }; };
    const auto missing = [&](const char* p) { return [&, p] { return !fs::exists(at(p)); }; };
    const char* u1 = kUser1;
    const Role standard = Role::standard, power = Role::power_user, admin = Role::admin;
    const Outcome allowed = Outcome::allowed, denied = Outcome::denied, absent = Outcome::absent;

    run({
        // The share root holds Shared and Private only.
        {"power user lists the root", u1, power, "ls", allowed, [] { return true; }, {"Shared", "Private"}},
        {"standard user lists the root", u1, standard, "ls", denied},
        {"standard user opens Shared", u1, standard, "cd Shared; ls", denied, [] { return true; }, {}, {"Sales"}},
        {"power user makes a folder in the root", u1, power, "mkdir Top", denied, missing("Top")},
        {"administrator makes a folder in the root", u1, admin, "mkdir Top", denied, missing("Top")},
        {"power user puts a file in the root", u1, power, "put local.txt top.txt", denied, missing("top.txt")},

        // Shared's top folders: what the map shows, and no files.
        {"power user lists Shared", u1, power, "cd Shared; ls", allowed, [] { return true; },
         {"Sales", "ReadOnly", "NavOnly"}, {"Hidden"}},
        {"administrator lists Shared", u1, admin, "cd Shared; ls", allowed, [] { return true; }, {"Hidden"}},
        {"power user makes a top folder", u1, power, "cd Shared; mkdir NewTop", denied, missing("Shared/NewTop")},
        {"administrator makes a top folder", u1, admin, "cd Shared; mkdir NewTop", allowed, exists("Shared/NewTop")},
        {"administrator puts a file in Shared", u1, admin, "cd Shared; put local.txt loose.txt", denied,
         missing("Shared/loose.txt")},
        {"power user renames a top folder", u1, power, "cd Shared; rename ReadOnly RO2", denied,
         [&] { return fs::exists(at("Shared/ReadOnly")) && !fs::exists(at("Shared/RO2")); }},

        // Deeper in Shared, by the folder's ACL.
        {"power user reads a file", u1, power, "cd Shared/Sales; get file.txt got.txt", allowed,
         [&] { return read_text(local("got.txt")) == "contents of Shared/Sales/file.txt\n"; }},
        {"power user writes a file", u1, power, "cd Shared/Sales; put local.txt new.txt", allowed,
         [&] { return read_text(at("Shared/Sales/new.txt")) == "from the client\n"; }},
        {"power user renames a file", u1, power, "cd Shared/Sales; rename new.txt renamed.txt", allowed,
         [&] { return fs::exists(at("Shared/Sales/renamed.txt")) && !fs::exists(at("Shared/Sales/new.txt")); }},
        {"power user moves a file deeper", u1, power, "rename Shared/Sales/renamed.txt Shared/Sales/Deep/moved.txt",
         allowed, exists("Shared/Sales/Deep/moved.txt")},
        {"power user deletes a file", u1, power, "cd Shared/Sales/Deep; rm moved.txt", allowed,
         missing("Shared/Sales/Deep/moved.txt")},
        {"power user makes and removes a folder", u1, power, "cd Shared/Sales; mkdir Made; rmdir Made", allowed,
         missing("Shared/Sales/Made")},
        {"power user moves a file into a read-only folder", u1, power,
         "rename Shared/Sales/file.txt Shared/ReadOnly/file.txt", denied,
         [&] { return fs::exists(at("Shared/Sales/file.txt")) && !fs::exists(at("Shared/ReadOnly/file.txt")); }},
        {"power user reads in a read-only folder", u1, power, "cd Shared/ReadOnly; get doc.txt doc.txt", allowed},
        {"power user writes in a read-only folder", u1, power, "cd Shared/ReadOnly; put local.txt x.txt", denied,
         missing("Shared/ReadOnly/x.txt")},
        {"power user deletes in a read-only folder", u1, power, "cd Shared/ReadOnly; rm doc.txt", denied,
         exists("Shared/ReadOnly/doc.txt")},
        {"power user makes a folder in a read-only folder", u1, power, "cd Shared/ReadOnly; mkdir sub", denied,
         missing("Shared/ReadOnly/sub")},
        {"power user opens a folder the map does not give", u1, power, "cd Shared/Hidden; ls", absent},
        {"power user reads there by its path", u1, power, "get Shared/Hidden/h.txt h.txt", absent,
         [&] { return !fs::exists(local("h.txt")); }},
        {"administrator reads there", u1, admin, "cd Shared/Hidden; get h.txt h.txt", allowed,
         [&] { return fs::exists(local("h.txt")); }},

        // A navigation-only folder shows its folders and hides its files.
        {"power user lists a navigation-only folder", u1, power, "cd Shared/NavOnly; ls", allowed,
         [] { return true; }, {"Inner"}, {"secret.txt"}},
        {"power user reads a hidden file by its path", u1, power, "get Shared/NavOnly/secret.txt s.txt", absent},
        {"power user writes below it", u1, power, "cd Shared/NavOnly/Inner; put local.txt in.txt", allowed,
         exists("Shared/NavOnly/Inner/in.txt")},
        {"administrator lists the navigation-only folder", u1, admin, "cd Shared/NavOnly; ls", allowed,
         [] { return true; }, {"Inner", "secret.txt"}},

        // Private: one's own folder, nobody else's.
        {"power user works in their own folder", u1, power,
         "cd Private/ovtest1; put local.txt mine.txt; mkdir box; get notes.txt notes.txt; ls", allowed,
         exists("Private/ovtest1/box"), {"notes.txt", "mine.txt", "box"}},
        {"power user lists Private", u1, power, "cd Private; ls", allowed, [] { return true; }, {"ovtest1"},
         {"ovtest2"}},
        {"power user opens another's folder", u1, power, "cd Private/ovtest2; ls", absent},
        {"power user writes into another's folder", u1, power, "put local.txt Private/ovtest2/intruder.txt", absent,
         missing("Private/ovtest2/intruder.txt")},
        {"administrator reads in another's folder", u1, admin, "cd Private/ovtest2; get theirs.txt theirs.txt",
         allowed},
        {"power user removes their own folder", u1, power, "cd Private; rmdir ovtest1", denied,
         exists("Private/ovtest1")},
        {"administrator removes a user's folder", u1, admin, "cd Private; rmdir ovtest2", denied,
         exists("Private/ovtest2")},
        {"power user puts a file in Private", u1, power, "cd Private; put local.txt p.txt", denied,
         missing("Private/p.txt")},

        // A fixed folder stays, whatever the folder's ACL, for all but
        // administrators; its mark cannot be taken off through SMB.
        {"power user removes a fixed folder", u1, power, "cd Shared/Sales; rmdir Fixed", denied,
         exists("Shared/Sales/Fixed")},
        {"power user renames a fixed folder", u1, power, "cd Shared/Sales; rename Fixed Fixed2", denied,
         [&] { return fs::exists(at("Shared/Sales/Fixed")) && !fs::exists(at("Shared/Sales/Fixed2")); }},
        {"power user removes the fixed mark", u1, power, "cd Shared/Sales; setea Fixed orvane.fixed_folder", denied,
         [&] { return xattr(at("Shared/Sales/Fixed"), "user.orvane.fixed_folder").empty(); }},
        {"administrator renames a fixed folder", u1, admin, "cd Shared/Sales; rename Fixed Fixed2", allowed,
         exists("Shared/Sales/Fixed2")},
        {"administrator removes a fixed folder", u1, admin, "cd Shared/Sales; rmdir Fixed2", allowed,
         missing("Shared/Sales/Fixed2")},
    });
}

// A listing takes what it can as the user and the rest as root: in a folder
// only root may search, holding files only root may read, the user still
// sees each entry's type, size and DOS attributes (kept in an extended
// attribute of the file).
TEST_F(AccessTest, ListingsShowWhatOnlyRootMayRead)
{
    start();
    if (IsSkipped())
        return;
    make_tree();
    ASSERT_TRUE(publish_map());
    app().set_roles({{kUser1, Role::power_user}});
    ASSERT_TRUE(smb().smbclient(kUser1, "cd Shared/Sales; setmode file.txt +h").ok());
    ASSERT_EQ(chmod(at("Shared/Sales/file.txt").c_str(), 0400), 0);

    const SmbResult r = smb().smbclient(kUser1, "cd Shared/Sales; ls");
    ASSERT_TRUE(r.ok()) << r.output;
    std::map<std::string, std::string> lines;  // name -> its listing line
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);) {
        for (const char* name : {"file.txt", "Deep"})
            if (line.rfind(std::string("  ") + name + " ", 0) == 0)
                lines[name] = line;
    }
    const std::string size = std::to_string(std::string("contents of Shared/Sales/file.txt\n").size());
    EXPECT_NE(lines["file.txt"].find(" H "), std::string::npos) << r.output;
    EXPECT_NE(lines["file.txt"].find(" " + size + "  "), std::string::npos) << r.output;
    EXPECT_NE(lines["Deep"].find(" D "), std::string::npos) << r.output;
}

TEST_F(AccessTest, ComputerAccountsByTheShareOption)
{
    SmbSandboxOptions options;
    options.shares = {SmbShare{"refused", "orvane_mac", {}},
                      SmbShare{"readonly", "orvane_mac", {{"orvane:allow_computeracct", "1"}}},
                      SmbShare{"full", "orvane_mac", {{"orvane:allow_computeracct", "2"}}}};
    start(options);
    if (IsSkipped())
        return;
    for (const char* share : {"refused", "readonly", "full"})
        make_tree(share);
    ASSERT_TRUE(publish_map());
    std::ofstream(local("local.txt")) << "from a computer\n";
    const char* pc = kComputer;
    const Role role = Role::standard;  // the group map plays no part for computer accounts
    const Outcome allowed = Outcome::allowed, denied = Outcome::denied;

    const SmbResult refused = smb().smbclient(pc, "ls", "refused");
    EXPECT_FALSE(refused.ok()) << refused.output;
    EXPECT_TRUE(listed_names(refused.output).empty()) << refused.output;

    // Computer accounts bypass the map: they see everything.
    // Computer accounts bypass the map and work as root: they see and read
    // everything, and on a read-only share change nothing (Hidden's modes
    // would let anyone change it).
    run({{"lists and reads where the map gives nothing", pc, role, "cd Shared/Hidden; ls; get h.txt h.txt", allowed,
          [] { return true; }, {"h.txt"}},
         {"reads a folder only root may read", pc, role, "cd Shared/Sales; ls", allowed, [] { return true; },
          {"file.txt"}},
         {"writes a file", pc, role, "put local.txt Shared/Hidden/pc.txt", denied,
          [&] { return !fs::exists(at("Shared/Hidden/pc.txt", "readonly")); }},
         {"makes a folder", pc, role, "mkdir Shared/Hidden/pcdir", denied,
          [&] { return !fs::exists(at("Shared/Hidden/pcdir", "readonly")); }},
         {"deletes a file", pc, role, "rm Shared/Hidden/h.txt", denied,
          [&] { return fs::exists(at("Shared/Hidden/h.txt", "readonly")); }},
         {"renames a file", pc, role, "rename Shared/Hidden/h.txt Shared/Hidden/h2.txt", denied,
          [&] { return fs::exists(at("Shared/Hidden/h.txt", "readonly")); }},
         {"removes a folder", pc, role, "rmdir Shared/Hidden/Empty", denied,
          [&] { return fs::exists(at("Shared/Hidden/Empty", "readonly")); }}},
        "readonly");
    run({{"writes a file", pc, role, "put local.txt Shared/Sales/pc.txt", allowed,
          [&] { return read_text(at("Shared/Sales/pc.txt", "full")) == "from a computer\n"; }},
         {"makes and removes folders, renames and deletes", pc, role,
          "mkdir Shared/Sales/pcdir; rename Shared/Sales/file.txt Shared/Sales/pcdir/f.txt; rm Shared/Sales/pcdir/f.txt; "
          "rmdir Shared/Sales/pcdir",
          allowed, [&] { return !fs::exists(at("Shared/Sales/pcdir", "full")); }}},
        "full");
}
