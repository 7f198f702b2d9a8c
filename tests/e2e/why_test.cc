// orvane-why against the real appliance: the real daemon and map, the group
// map's roles, and a real smbd.
//  - Side by side: for each case of a table, orvane-why's verdict and what
//    smbclient gets for the same user, operation and path agree, and both
//    are the expected one.
//  - Reasons: each way a verdict refuses shows up in orvane-why's words for
//    a case built to hit it, and the JSON form parses and says the same.
//  - Bad input: each gets a clear message and its own exit status.
#include <sys/xattr.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "smb_test.h"
#include "test_users.h"

namespace fs = std::filesystem;
using namespace orvane::test;

namespace {

// The verdict a case stands for. denied also covers a name that is not on disk, such as
// Shared/Sales/none.txt: the client gets nothing there, and orvane-why has to answer with the
// status of a refusal.
enum class Expect { allowed, denied };

// One action told twice: op, path and target go to orvane-why, commands goes to smbclient. Neither
// is derived from the other, so a path changed in one must be changed in the other, or the two
// programs are asked different questions.
struct Case {
    Role role;
    std::string op;
    // Relative to the share's root, with . for the root itself and a colon before a stream's name,
    // as in Shared/Sales/Deep:notes.
    std::string path;
    // Link rows fill it too. When it is empty the tests leave the argument out altogether, because
    // orvane-why takes a NEWPATH for rename and link only and ends with status 2 otherwise.
    std::string target;    // rename only
    std::string commands;  // the smbclient commands of the same action
    Expect expect;
};

// Each kind of action and of refusal, side by side with smbclient's
// commands for the same action.
std::vector<Case> side_by_side_cases()
{
    // smbclient's utimes takes four times after the name: creation, access, write and change. They
    // can all be the same, as only the right to set them is tested.
    const std::string kTimes = "2020:01:01-00:00:00 2020:01:01-00:00:00 2020:01:01-00:00:00 2020:01:01-00:00:00";
    const Role standard = Role::standard, power = Role::power_user, admin = Role::admin;
    const Expect allowed = Expect::allowed, denied = Expect::denied;
    // The rows run top to bottom on one tree, and the allowed ones change it for those after them.
    // new.txt and Made are created by one row and deleted by a later one, and
    // Shared/Sales/file.txt is called renamed.txt from its rename on, the name the setattr, link
    // and stream rows use. A row can therefore not be moved or dropped without looking at the rows
    // below it. The refused rename into Shared/ReadOnly leaves renamed.txt where it was, which the
    // later rows need.
    return {
        {standard, "list", ".", "", "ls", denied},
        {power, "list", ".", "", "ls", allowed},
        {power, "list", "Shared", "", "ls Shared/*", allowed},
        {standard, "list", "Shared", "", "ls Shared/*", denied},
        {power, "list", "Shared/Hidden", "", "ls Shared/Hidden/*", denied},
        {admin, "list", "Shared/Hidden", "", "ls Shared/Hidden/*", allowed},
        {power, "list", "Shared/NavOnly", "", "ls Shared/NavOnly/*", allowed},
        {power, "list", "Shared/GroupOnly", "", "ls Shared/GroupOnly/*", allowed},
        {power, "stat", "Shared/Hidden", "", "allinfo Shared/Hidden", denied},
        {power, "stat", "Shared/Sales", "", "allinfo Shared/Sales", allowed},
        {power, "read", "Shared/Sales/file.txt", "", "get Shared/Sales/file.txt got.txt", allowed},
        {power, "read", "Shared/Hidden/h.txt", "", "get Shared/Hidden/h.txt got.txt", denied},
        {power, "read", "Shared/NavOnly/secret.txt", "", "get Shared/NavOnly/secret.txt got.txt", denied},
        {admin, "read", "Shared/Hidden/h.txt", "", "get Shared/Hidden/h.txt got.txt", allowed},
        {power, "read", "Shared/GroupOnly/g.txt", "", "get Shared/GroupOnly/g.txt got.txt", allowed},
        {power, "write", "Shared/ReadOnly/doc.txt", "", "put local.txt Shared/ReadOnly/doc.txt", denied},
        {power, "write", "Shared/Sales/file.txt", "", "put local.txt Shared/Sales/file.txt", allowed},
        {power, "create", "Shared/Sales/new.txt", "", "put local.txt Shared/Sales/new.txt", allowed},
        {power, "create", "Shared/ReadOnly/x.txt", "", "put local.txt Shared/ReadOnly/x.txt", denied},
        {admin, "create", "Shared/loose.txt", "", "put local.txt Shared/loose.txt", denied},
        {power, "create", "top.txt", "", "put local.txt top.txt", denied},
        {power, "mkdir", "Shared/Sales/Made", "", "mkdir Shared/Sales/Made", allowed},
        {power, "mkdir", "Shared/NewTop", "", "mkdir Shared/NewTop", denied},
        {admin, "mkdir", "Shared/NewTop", "", "mkdir Shared/NewTop", allowed},
        {power, "mkdir", "Shared/ReadOnly/sub", "", "mkdir Shared/ReadOnly/sub", denied},
        {power, "delete", "Shared/ReadOnly/doc.txt", "", "rm Shared/ReadOnly/doc.txt", denied},
        {power, "delete", "Shared/Sales/new.txt", "", "rm Shared/Sales/new.txt", allowed},
        {power, "delete", "Shared/Sales/Fixed", "", "rmdir Shared/Sales/Fixed", denied},
        {power, "delete", "Shared/Sales/Made", "", "rmdir Shared/Sales/Made", allowed},
        {power, "delete", "Private/ovtest1", "", "rmdir Private/ovtest1", denied},
        {power, "rename", "Shared/Sales/file.txt", "Shared/Sales/renamed.txt",
         "rename Shared/Sales/file.txt Shared/Sales/renamed.txt", allowed},
        {power, "rename", "Shared/Sales/renamed.txt", "Shared/ReadOnly/file.txt",
         "rename Shared/Sales/renamed.txt Shared/ReadOnly/file.txt", denied},
        {power, "rename", "Shared/Sales/Owned", "Shared/Sales/Owned2", "rename Shared/Sales/Owned Shared/Sales/Owned2",
         denied},
        {power, "rename", "Shared/Sales/Plain", "Shared/Sales/Plain2", "rename Shared/Sales/Plain Shared/Sales/Plain2",
         allowed},
        {power, "list", "Private/ovtest1", "", "ls Private/ovtest1/*", allowed},
        // A housekeeping name is made where other files may not be, but not
        // where the share root is closed to the user: Samba does not look
        // names up there.
        {power, "create", "Shared/.DS_Store", "", "put local.txt Shared/.DS_Store", allowed},
        {standard, "mkdir", ".Trash-1000", "", "mkdir .Trash-1000", denied},
        {power, "list", "Private/ovtest2", "", "ls Private/ovtest2/*", denied},
        {power, "read", "Private/ovtest1/notes.txt", "", "get Private/ovtest1/notes.txt got.txt", allowed},
        {power, "read", "Private/ovtest2/theirs.txt", "", "get Private/ovtest2/theirs.txt got.txt", denied},
        {admin, "read", "Private/ovtest2/theirs.txt", "", "get Private/ovtest2/theirs.txt got.txt", allowed},
        // Attributes and times need write rights on the object, a file's or
        // a folder's.
        {power, "setattr", "Shared/Sales/renamed.txt", "", "setmode Shared/Sales/renamed.txt +h", allowed},
        {power, "setattr", "Shared/ReadOnly/doc.txt", "", "setmode Shared/ReadOnly/doc.txt +h", denied},
        {power, "setattr", "Shared/Sales/Deep", "", "utimes Shared/Sales/Deep " + kTimes, allowed},
        {power, "setattr", "Shared/ReadOnly", "", "utimes Shared/ReadOnly " + kTimes, denied},
        {power, "setattr", "Shared/Hidden/h.txt", "", "setmode Shared/Hidden/h.txt +h", denied},
        // A hard link: writing the file, creating the new name.
        {power, "link", "Shared/Sales/renamed.txt", "Shared/Sales/linked.txt",
         "hardlink Shared/Sales/renamed.txt Shared/Sales/linked.txt", allowed},
        {power, "link", "Shared/ReadOnly/doc.txt", "Shared/Sales/doc.txt",
         "hardlink Shared/ReadOnly/doc.txt Shared/Sales/doc.txt", denied},
        {power, "link", "Shared/Sales/renamed.txt", "Shared/ReadOnly/linked.txt",
         "hardlink Shared/Sales/renamed.txt Shared/ReadOnly/linked.txt", denied},
        // Streams, as their file or folder: a file's first stream and a
        // later write of it, a folder's own data.
        {power, "write", "Shared/Sales/renamed.txt:notes", "", "put local.txt Shared/Sales/renamed.txt:notes",
         allowed},
        {power, "write", "Shared/Sales/renamed.txt:notes", "", "put local.txt Shared/Sales/renamed.txt:notes",
         allowed},
        {power, "read", "Shared/Sales/renamed.txt:notes", "", "get Shared/Sales/renamed.txt:notes got.txt", allowed},
        {power, "write", "Shared/ReadOnly/doc.txt:notes", "", "put local.txt Shared/ReadOnly/doc.txt:notes", denied},
        {power, "write", "Shared/Sales/Deep:notes", "", "put local.txt Shared/Sales/Deep:notes", allowed},
        {power, "read", "Shared/Sales/Deep:notes", "", "get Shared/Sales/Deep:notes got.txt", allowed},
        {power, "read", "Shared/NavOnly:notes", "", "get Shared/NavOnly:notes got.txt", denied},
        // Names as Samba finds them: in any letter case, and absent ones
        // (the client gets "not found" whatever the calls allow).
        {power, "read", "sHaReD/sAlEs/renamed.txt", "", "get sHaReD/sAlEs/renamed.txt got.txt", allowed},
        {power, "read", "Shared/Sales/none.txt", "", "get Shared/Sales/none.txt got.txt", denied},
        {power, "stat", "Shared/Nothing/none.txt", "", "allinfo Shared/Nothing/none.txt", denied},
        {power, "list", "shared/hidden", "", "ls shared/hidden/*", denied},
    };
}

// One library call of the module, as its trace at log level 10 shows it:
// "orvane: call <function> <result> <names...>".
struct ModuleCall {
    std::string function;
    // Kept in the order of the trace. For a call on two names same_call() expects the source first
    // and the target second.
    std::vector<std::string> names;
    bool allowed;
};

// Keeps the calls in the order they were logged, which the matching against orvane-why's steps
// depends on. A line holding "orvane: call stat_verdict 0 Shared/Sales" gives the function
// stat_verdict, allowed as true and the single name Shared/Sales. A log without such lines gives
// an empty vector.
std::vector<ModuleCall> module_calls(const std::string& log)
{
    std::vector<ModuleCall> calls;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        // Looked for anywhere in the line, so whatever the log puts in front of the message does
        // not matter.
        const size_t at = line.find("orvane: call ");
        if (at == std::string::npos)
            continue;
        // 13 is the length of "orvane: call " with its trailing space, so the words begin at the
        // function's name. The number has to follow the marker if that is ever changed.
        std::istringstream words(line.substr(at + 13));
        ModuleCall call;
        int result = 0;
        words >> call.function >> result;
        // Only 0 means allowed; any other result counts as a refusal, whatever its value.
        call.allowed = result == 0;
        // Names are split at white space, so one with a space in it would arrive as two. The paths
        // of side_by_side_cases() have none, and new rows need to keep to that.
        for (std::string name; words >> name;)
            call.names.push_back(name);
        calls.push_back(std::move(call));
    }
    return calls;
}

// Whether the module made the call a step of orvane-why stands for: the
// same function on the same names, with the same answer.
bool same_call(const ModuleCall& m, const nlohmann::json& step)
{
    // The step is const, and indexing a const JSON object requires the key to be there: each step
    // has to carry call, path and allowed.
    const std::string call = step["call"].get<std::string>();
    // A step may say more after the function's name, as in "object_data_verdict (read)", so only
    // the part before the first space is compared. Without a space find() returns npos and
    // substr() keeps the whole string.
    if (m.function != call.substr(0, call.find(' ')) || m.allowed != step["allowed"].get<bool>())
        return false;
    const std::string path = step["path"].get<std::string>();
    // A step on two names writes them as one path. In "a -> b" the arrow is found at 1, so the
    // source is the first character and the target starts at 1 + 4 = 5, past the arrow and its two
    // spaces.
    const size_t arrow = path.find(" -> ");
    if (arrow != std::string::npos)
        return m.names.size() >= 2 && m.names[0] == path.substr(0, arrow) && m.names[1] == path.substr(arrow + 4);
    // For a single path only the first name has to match; further names in the trace are not
    // compared.
    return !m.names.empty() && m.names[0] == path;
}

// More than a label for messages: SaysWhyInPlainWords compares these words with user.kind in
// orvane-why's JSON, so they must be spelled as the program spells them. Any role besides admin
// and power_user comes out as "standard user".
std::string role_name(Role r)
{
    return r == Role::admin ? "administrator" : r == Role::power_user ? "power user" : "standard user";
}

// SetUp() brings the appliance up without a map; a test calls prepare() for the tree and the map.
// Keeping the two apart lets the bad-input test ask its first question while no map is in force.
class WhyTest : public ApplianceTest {
protected:
    // The share keeps streams as extended attributes, as the appliance's do.
    void SetUp() override
    {
        SmbSandboxOptions options;
        // The rows on renamed.txt:notes and Deep:notes need streams_xattr in this list, as it is
        // what stores a named stream.
        options.shares = {SmbShare{"share", "orvane_mac streams_xattr", {}}};
        start(options);
    }

    // The share's tree and the map the cases are built on.
    void prepare()
    {
        const fs::path root = app().share_dir();
        // Deep, Plain and Fixed get no entry in the map published below, so Sales decides for
        // them. Owned does get one, and that is why its rename is refused while the same rename of
        // Plain is allowed.
        for (const char* dir : {"Shared/Sales/Deep", "Shared/Sales/Fixed", "Shared/Sales/Owned/Below", "Shared/ReadOnly",
                                "Shared/NavOnly/Inner", "Shared/Hidden", "Shared/GroupOnly", "Shared/Sales/Plain"})
            fs::create_directories(root / dir);
        // An ofstream makes no folders, so Private/ovtest1 and Private/ovtest2 have to be in the
        // share already. The two stray.txt files lie in the root and directly in Private, where a
        // file is refused for its place and not for a mask. Private/ghost is not made, since the
        // reasons test needs a private folder that is absent.
        for (const char* file : {"Shared/Sales/file.txt", "Shared/ReadOnly/doc.txt", "Shared/NavOnly/secret.txt",
                                 "Shared/Hidden/h.txt", "Shared/GroupOnly/g.txt", "Private/ovtest1/notes.txt",
                                 "Private/ovtest2/theirs.txt", "stray.txt", "Private/stray.txt"})
            std::ofstream(root / file) << "contents of " << file << "\n";
        // The attribute is set with a length of 0, so its presence alone marks the folder. The
        // rows that delete Fixed expect a refusal because of it.
        ASSERT_EQ(setxattr((root / "Shared/Sales/Fixed").c_str(), "user.orvane.fixed_folder", "", 0, 0), 0);
        // Opens the mode bits of everything below Shared, so that a refusal there comes from the
        // map's rules and not from ordinary file permissions. It has to follow the creation of the
        // folders and files, or the later ones would be missed. The walk does not visit Shared
        // itself.
        for (const auto& entry : fs::recursive_directory_iterator(root / "Shared"))
            fs::permissions(entry.path(), fs::perms::all);
        // The source of each put in the table; smbclient looks for it in its own local folder, not
        // in the share.
        std::ofstream(fs::path(smb().client_dir()) / "local.txt") << "from the client\n";

        // Both test accounts must exist on the machine, as the results are dereferenced at once.
        const uint32_t u1 = account(kUser1)->uid, u2 = account(kUser2)->uid;
        auto both = [&](int mask) { return std::vector<std::pair<uint32_t, int>>{{u1, mask}, {u2, mask}}; };
        // Each entry is a name, the users' masks, the groups' masks and the folders below it. In
        // orvane-why's words 1 is Read, 3 is Read+Write, and 8 alone is navigate only. Hidden is
        // listed with no entries at all, so that a power user is refused there, and GroupOnly has
        // no user entry, so access can only come through the power users' group.
        ASSERT_TRUE(app().publish({{"Sales", both(7), {}, {{"Owned", both(3), {}, {{"Below", both(1), {}, {}}}}}},
                                   {"ReadOnly", both(1), {}, {}},
                                   {"NavOnly", both(8), {}, {{"Inner", both(3), {}, {}}}},
                                   {"Hidden", {}, {}, {}},
                                   {"GroupOnly", {}, {{kPowerUsersGid, 3}}, {}}}));
    }

    // args begins with the user, then the operation and its paths. The verdict is in the exit
    // status: 0 for allowed, 1 for refused; the higher ones that the bad-input test checks mean
    // that no verdict was reached.
    CommandResult why(const std::vector<std::string>& args, bool json = false)
    {
        std::vector<std::string> argv = {ORVANE_WHY, "--share", app().share_dir()};
        if (json)
            argv.push_back("--json");
        argv.insert(argv.end(), args.begin(), args.end());
        return run_command(argv);
    }

    nlohmann::json why_json(const std::vector<std::string>& args)
    {
        const CommandResult r = why(args, true);
        // A refusal is a proper answer with a JSON form of its own, so 1 is as good as 0. With any
        // other status the failure is noted and the output is still parsed.
        EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1) << r.output;
        try {
            return nlohmann::json::parse(r.output);
        } catch (const nlohmann::json::exception& e) {
            // Turns the parse error into a test failure that shows the raw output; the caller then
            // gets a null value, not an object.
            ADD_FAILURE() << "not JSON (" << e.what() << "):\n" << r.output;
            return {};
        }
    }
};

}  // namespace

TEST_F(WhyTest, AgreesWithWhatAnSmbClientGets)
{
    if (IsSkipped())
        return;
    prepare();
    const std::vector<Case> cases = side_by_side_cases();
    for (const Case& c : cases) {
        // Set anew for each row, because neighbouring rows ask for different roles of the same
        // user.
        app().set_roles({{kUser1, c.role}});
        std::vector<std::string> args = {kUser1, c.op, c.path};
        if (!c.target.empty())
            args.push_back(c.target);
        const std::string what = role_name(c.role) + " " + c.op + " " + c.path;
        // orvane-why first: the client's action may change the disk.
        const CommandResult told = why(args);
        const SmbResult got = smb().smbclient(kUser1, c.commands);
        const bool why_allowed = told.exit_code == 0;
        // Any status but 0 and 1 means orvane-why reached no verdict. Without this check such a
        // failure would read as "not allowed" and pass on every row that expects a refusal.
        ASSERT_TRUE(told.exit_code == 0 || told.exit_code == 1) << what << ":\n" << told.output;
        EXPECT_EQ(why_allowed, got.ok()) << what << ": orvane-why and the client disagree\n--- orvane-why:\n"
                                         << told.output << "--- smbclient:\n" << got.output;
        // Agreement alone is not enough, since both programs could be wrong in the same way.
        // Together with the check above, this ties the client's result to the expected one as
        // well.
        EXPECT_EQ(why_allowed, c.expect == Expect::allowed) << what << ":\n" << told.output;
        // A refusal reaches the client as access denied, or as the name not
        // found where the user may not see it.
        if (!got.ok()) {
            // A client that fails for another reason, such as a lost connection or a mistyped
            // command, would also look like a refusal and agree with a denied row. Only the
            // statuses a refusal or an absent name can give are let through.
            EXPECT_TRUE(got.denied() || got.has("NT_STATUS_OBJECT_NAME_NOT_FOUND") ||
                        got.has("NT_STATUS_OBJECT_PATH_NOT_FOUND"))
                << what << ": the client failed otherwise than by a refusal\n" << got.output;
        }
    }
}

TEST_F(WhyTest, SaysWhyInPlainWords)
{
    if (IsSkipped())
        return;
    prepare();
    struct Reason {
        Role role;
        std::vector<std::string> args;
        bool allowed;
        // Plain substrings, matched with their exact case and spacing but in no particular order,
        // so "inherited  <- used" needs both of its spaces.
        std::vector<std::string> words;  // each must appear in the text
    };
    const Role standard = Role::standard, power = Role::power_user, admin = Role::admin;
    // No client command runs in this test, so the tree stays as prepare() left it:
    // Shared/Sales/file.txt still has its first name here, and the rows do not depend on one
    // another. The user id in the ReadOnly row is taken from the account, as it differs between
    // machines.
    const std::vector<Reason> reasons = {
        {standard, {"list", "Shared/Sales"}, false, {"standard user", "has no permission"}},
        {power, {"read", "stray.txt"}, false, {"power user", "no files and no creates in the root"}},
        {power, {"mkdir", "Other"}, false, {"no other name is valid there"}},
        {admin, {"create", "Shared/loose.txt"}, false, {"administrator", "no files and no creates directly in Shared"}},
        {power, {"mkdir", "Shared/NewTop"}, false,
         {"a top folder of Shared: the table with the folder's mask and Navigate on Shared", "row MKDIR",
          "Read/Write on the parent"}},
        {power, {"read", "Shared/Hidden/h.txt"}, false,
         {"Refused by: stat_verdict Shared/Hidden", "ACL of the path Shared/Hidden: no entries", "row STAT",
          "Deny due to no NAV on both self and parent"}},
        {power, {"write", "Shared/ReadOnly/doc.txt"}, false,
         {"user " + std::to_string(account(kUser1)->uid) + ": Read (0x01)", "<- used", "row OPEN_WRITE",
          "Deny due to no Read/Write on parent"}},
        {power, {"list", "Shared/GroupOnly"}, true, {"group 5001: Read+Write (0x03)", "<- used", "Allow for Nav on self"}},
        {power, {"list", "Shared/Sales/Deep"}, true, {"inherited  <- used"}},
        {power, {"list", "Private/ovtest2"}, false, {"belongs to another user"}},
        {power, {"read", "Private/ghost/a.txt"}, false, {"does not exist on disk"}},
        {power, {"read", "Private/stray.txt"}, false, {"no files and no creates directly in Private"}},
        {power, {"create", "Private/ghost.txt"}, false, {"no files and no creates directly in Private"}},
        {power, {"read", "Private/ovtest1/notes.txt"}, true, {"inside the user's own folder in Private"}},
        {power, {"delete", "Private/ovtest1"}, false, {"can never be deleted or renamed"}},
        {power, {"delete", "Shared/Sales/Fixed"}, false, {"Fixed-folder mark: yes", "only an administrator"}},
        {power, {"rename", "Shared/Sales/Owned", "Shared/Sales/Owned2"}, false, {"has permissions of its own"}},
        {power, {"create", "Shared/.DS_Store"}, true, {"special name"}},
        {power, {"list", "Shared/NavOnly"}, true, {"navigate only"}},
        {power, {"read", "sHaReD/sAlEs/file.txt"}, true, {"Samba finds: Shared/Sales/file.txt"}},
        {power, {"read", "Shared/Sales/none.txt"}, false,
         {"Not found: Shared/Sales/none.txt does not exist on disk", "fdopendir_preprocess Shared/Sales: allowed"}},
        {power, {"setattr", "Shared/ReadOnly/doc.txt"}, false,
         {"Refused by: chattr_preprocess Shared/ReadOnly/doc.txt", "row CHMOD"}},
        {power, {"link", "Shared/Sales/Deep", "Shared/Sales/Deep2"}, false, {"a hard link is made to a file only"}},
        {power, {"read", "Shared/NavOnly:notes"}, false, {"Refused by: object_data_verdict (read) Shared/NavOnly"}},
    };
    for (const Reason& r : reasons) {
        app().set_roles({{kUser1, r.role}});
        std::vector<std::string> args = {kUser1};
        args.insert(args.end(), r.args.begin(), r.args.end());
        const CommandResult text = why(args);
        std::string what = role_name(r.role);
        for (const std::string& a : r.args)
            what += " " + a;
        EXPECT_EQ(text.exit_code, r.allowed ? 0 : 1) << what << ":\n" << text.output;
        for (const std::string& w : r.words)
            EXPECT_NE(text.output.find(w), std::string::npos) << what << ": no \"" << w << "\" in\n" << text.output;
        // The same question a second time in the JSON form, so that the text and the JSON are held
        // to one expected verdict.
        const nlohmann::json j = why_json(args);
        // The fallback is the opposite of the expected verdict, so a missing "allowed" key fails
        // the check instead of passing by chance.
        EXPECT_EQ(j.value("allowed", !r.allowed), r.allowed) << what << ":\n" << j.dump(2);
        // An empty fallback equals none of the role names, so a missing kind fails too.
        EXPECT_EQ(j["user"].value("kind", ""), role_name(r.role)) << what;
        EXPECT_TRUE(j["steps"].is_array() && !j["steps"].empty()) << what;
    }
}

TEST_F(WhyTest, BadInputGetsAClearMessageAndItsOwnStatus)
{
    if (IsSkipped())
        return;
    // The daemon runs, but no map was ever loaded.
    const CommandResult no_map = why({kUser1, "list", "Shared"});
    EXPECT_EQ(no_map.exit_code, 5) << no_map.output;
    EXPECT_NE(no_map.output.find("no permission map is in force"), std::string::npos) << no_map.output;

    prepare();
    struct Bad {
        std::vector<std::string> args;
        int status;
        std::string words;
    };
    // The statuses fall into groups: 2 for a wrong operation or number of paths, 3 for an unknown
    // user, 4 for a path that cannot be judged. "file.txt:" belongs to the last group, as it has
    // the colon of a stream but no name after it.
    const std::vector<Bad> bad = {
        {{kUser1, "chmod", "Shared"}, 2, "unknown operation 'chmod'"},
        {{kUser1, "rename", "Shared/Sales"}, 2, "rename needs PATH and NEWPATH"},
        {{kUser1, "link", "Shared/Sales/file.txt"}, 2, "link needs PATH and NEWPATH"},
        {{kUser1, "list", "Shared", "Shared2"}, 2, "only rename and link take a NEWPATH"},
        {{kUser1, "delete", "Shared/Sales/file.txt:notes"}, 4, "only read and write judge a stream"},
        {{kUser1, "link", "Shared/Sales/file.txt", "Shared/Sales/x.txt:s"}, 4, "only read and write judge a stream"},
        {{kUser1, "write", "Shared/Sales/file.txt:"}, 4, "names a stream"},
        {{"no-such-user-here", "list", "Shared"}, 3, "unknown user 'no-such-user-here'"},
        {{kUser1, "list", "/etc"}, 4, "is absolute"},
        {{kUser1, "read", "Shared/../../etc/shadow"}, 4, "'..'"},
    };
    for (const Bad& b : bad) {
        const CommandResult r = why(b.args);
        EXPECT_EQ(r.exit_code, b.status) << r.output;
        EXPECT_NE(r.output.find(b.words), std::string::npos) << r.output;
    }
    // A share root that is not a folder.
    const CommandResult r = run_command({ORVANE_WHY, "--share", "/nonexistent-share", kUser1, "list", "Shared"});
    EXPECT_EQ(r.exit_code, 4) << r.output;
    EXPECT_NE(r.output.find("is not a folder"), std::string::npos) << r.output;
}

// orvane-why runs the calls the module makes: every call of its chain shows
// in the module's own trace of the same action, in the same order and with
// the same answer.
TEST_F(WhyTest, RunsTheCallsTheModuleMakes)
{
    if (IsSkipped())
        return;
    prepare();
    for (const Case& c : side_by_side_cases()) {
        app().set_roles({{kUser1, c.role}});
        std::vector<std::string> args = {kUser1, c.op, c.path};
        if (!c.target.empty())
            args.push_back(c.target);
        const std::string what = role_name(c.role) + " " + c.op + " " + c.path;
        // Asked before the client acts, as the action may remove or rename the very path in
        // question.
        const nlohmann::json told = why_json(args);
        // The log's size now marks where this case begins, so that calls of earlier rows cannot be
        // taken for its own. This relies on the log only growing during the test: substr() throws
        // if the start lies beyond the end.
        const size_t before = smb().smbd_log().size();
        // The result is left unchecked here, since AgreesWithWhatAnSmbClientGets judges the same
        // commands. Only the trace they leave is of interest.
        smb().smbclient(kUser1, c.commands);
        const std::vector<ModuleCall> made = module_calls(smb().smbd_log().substr(before));
        ASSERT_FALSE(made.empty()) << "the module's trace is missing: smbd's log level must be 10 for the VFS class";
        // The steps must appear in the trace in order, but the module may make other calls in
        // between. With calls A B C D, the steps B D pass: B is found at 1 and D at 3. The steps D
        // B fail: D takes 3, the search for B starts at 4, and nothing is left.
        size_t next = 0;
        for (const nlohmann::json& step : told["steps"]) {
            while (next < made.size() && !same_call(made[next], step))
                ++next;
            if (next == made.size()) {
                std::string trace;
                for (const ModuleCall& m : made)
                    trace += "  " + m.function + (m.allowed ? "" : " (refused)") + "\n";
                ADD_FAILURE() << what << ": orvane-why's call " << step["call"] << " on " << step["path"]
                              << (step["allowed"].get<bool>() ? "" : " (refused)")
                              << " is not among the module's calls, in order:\n" << trace << "--- orvane-why:\n"
                              << told.dump(1);
                // The search has used up the trace, so each later step would fail as well; one
                // report for the case is enough, and the next case still runs.
                break;
            }
            // Moves past the matched call, so that a step occurring twice in the chain needs two
            // calls in the trace.
            ++next;
        }
    }
}
