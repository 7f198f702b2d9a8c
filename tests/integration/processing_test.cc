// The processing functions called as the VFS module calls them: from a
// forked process that works as a test user with root as its saved user id
// (as a Samba worker does), against a map published by the real daemon, a
// real group map, a share on disk and the daemon's staging buffer. Outcomes
// are checked on disk, in the dump files and in the audit files, and after
// every step the process must hold the ids it started with.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "common/log.h"
#include "identity/root.h"
#include "daemon_test.h"
#include "frames.h"
#include "groupmap_builder.h"
#include "orvane/audit.h"
#include "orvane/lib_config.h"
#include "orvane/map_slots.h"
#include "orvane/processing.h"
#include "share_fixture.h"
#include "sweeper_sandbox.h"
#include "test_users.h"
#include "vfs_event.pb-c.h"

using namespace orvane::test;
namespace fs = std::filesystem;

namespace {

#define CHECK(cond)                                                               \
    do {                                                                          \
        if (!(cond))                                                              \
            return std::string("line ") + std::to_string(__LINE__) + ": " #cond;  \
    } while (0)

// The share: what each folder grants the power user ovtest1.
//   Shared/Projects        RWD   (A and B in it: RWD)
//   Shared/Projects/ReadOnly  R  (X in it)
//   Shared/Projects/RW     RW    (Sub in it)
//   Shared/NavOnly         navigation only (Inner in it)
std::pair<std::string, std::string> processing_permissions(uid_t u1)
{
    // The user id as a quoted JSON key: for uid 1001 this is "1001" with its quotes, and acl(user
    // + ": 7") then carries the pair "1001": 7.
    const std::string user = "\"" + std::to_string(u1) + "\"";
    // By the table above, the grants read 1 for R, 3 for RW, 7 for RWD and 8 for navigation, so 4
    // is what separates RWD from RW. X, Sub, Inner and Private get no grant of their own, which is
    // what the tests of inherited and missing rights build on.
    const std::string data =
        "[{\"NUMCHILDREN\": 1}, " +
        folder("/", acl("", "\"100\": 1"),
               {folder("Shared", acl(""),
                       {folder("Projects", acl(user + ": 7"),
                               {folder("A", acl(user + ": 7")), folder("B", acl(user + ": 7")),
                                folder("ReadOnly", acl(user + ": 1"), {folder("X", acl(""))}),
                                folder("RW", acl(user + ": 3"), {folder("Sub", acl(""))})}),
                        folder("NavOnly", acl(user + ": 8"), {folder("Inner", acl(""))})}),
                folder("Private", acl(""))}) +
        "]";
    // Has to name each folder of the tree above once: the folder count and the byte total handed
    // to the loader both come from this list, so a folder added to the tree must be added here
    // too. The order does not matter for either figure.
    const std::vector<std::string> names = {"/",        "Shared", "Projects", "A",       "B",     "ReadOnly",
                                            "X",        "RW",     "Sub",      "NavOnly", "Inner", "Private"};
    uint32_t bytes = 0;
    // Each name counts with one extra byte. The twelve names here have 50 characters, so the total
    // is 50 + 12 = 62.
    for (const std::string& n : names)
        bytes += static_cast<uint32_t>(n.size()) + 1;
    // The last argument is the same name that SetUp gives to write_pair, so the two must change
    // together.
    return {size_json(static_cast<uint32_t>(names.size()), 7, bytes, "processing"), data};
}

// The ids a worker must hold between operations.
bool holds_ids(uid_t uid)
{
    // Real and effective id must both be the user's and the saved id must be 0. The saved id is
    // what lets an unprivileged process take root again, so losing it would break later operations
    // just as staying root would. A failing getresuid counts as not holding the ids.
    uid_t r, e, s;
    return getresuid(&r, &e, &s) == 0 && r == uid && e == uid && s == 0;
}

// Gives back root that a pre-processing function handed over, as the module
// does after the operation.
void release(ov_perm_ctx_t*& ctx)
{
    // A refused call, or an allowed open, leaves the context null, and then there is no root to
    // give back.
    if (ctx != nullptr)
        orvane_vfs_unbecome_root(ctx);
    // The pointer is taken by reference and cleared, so a second release does nothing and the next
    // pre-processing call starts from null.
    ctx = nullptr;
}

// One SMB connection of a user in a worker process, connected and
// disconnected as the module does.
class Session {
public:
    // Connecting can fail without stopping the test: the outcome is kept in `connected`, which
    // callers check before they go on, and the test for an unknown user expects it to be false.
    Session(const char* user, bool audit) : audit_(audit)
    {
        // Zeroing comes before init_private_data; in the other order it would wipe whatever that
        // call sets.
        std::memset(&pd, 0, sizeof pd);
        init_private_data(&pd);
        // A heap copy, because the destructor releases it with free. The caller's string is not
        // kept.
        pd.user_name_as_passed_in = strdup(user);
        connected = connect_preprocess(user, &pd, audit ? 1 : 0, &users) == 0;
    }
    ~Session()
    {
        // Runs only after a successful connect, so a refused connection is not taken off again. It
        // comes first in the destructor because it still needs the name, groups and table cache
        // released below. The disconnect also writes out the staged change events, so the dump
        // files are complete only after the Session is gone.
        if (connected)
            disconnect_preprocess(&pd, audit_ ? 1 : 0);
        destroy_tlb(&pd.vfs_table_cache);
        std::free(pd.user_name_as_passed_in);
        std::free(pd.groupmap.gids);
    }
    // A copy would disconnect twice and free the same name and group list twice.
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    ov_connection_private_data_t pd{};
    // Filled by connect_preprocess with the connection count: 1 after the first connection, still
    // 0 when the user cannot be resolved.
    int users = 0;
    bool connected = false;

private:
    // Kept so that the disconnect gets the same audit setting as the connect.
    bool audit_;
};

std::string xattr(const std::string& path, const char* name)
{
    char value[256];
    const ssize_t n = lgetxattr(path.c_str(), name, value, sizeof value);
    // Built from pointer and length, since attribute values are not terminated by a zero byte.
    return n < 0 ? "<none>" : std::string(value, static_cast<size_t>(n));
}

// Puts the same world in three places: folders and files on disk, rights in the daemon's map, and
// group membership in the group map. Tests then act through as_worker, in a child process, and
// read what it left behind with change_events, audit_records and xattr from the parent.
class Processing : public ShareTest {
protected:
    void SetUp() override
    {
        ShareTest::SetUp();
        // A skip or a fatal failure in the base SetUp returns from that function only, so it has
        // to be looked at here before its share and sandbox are used.
        if (IsSkipped() || HasFatalFailure())
            return;
        // The directory audit_records searches afterwards.
        fs::create_directories(sandbox->audit_dir());
        // Naming the deepest folders is enough, as create_directories makes the parents.
        // Private/ovtest1 is on disk but has no entry in the map, so rights in it cannot come from
        // a grant there.
        for (const char* dir : {"Shared/Projects/A", "Shared/Projects/B", "Shared/Projects/ReadOnly/X",
                                "Shared/Projects/RW/Sub", "Shared/NavOnly/Inner", "Private/ovtest1/sub"})
            fs::create_directories(share_ + "/" + dir);
        // A user's Private folder is theirs by its owner on disk.
        ASSERT_EQ(chown(at("Private/ovtest1").c_str(), u1_.uid, u1_.gid), 0);
        // Ten bytes in each file; the audit test expects exactly this size in its records.
        for (const char* file : {"Shared/Projects/A/a.txt", "Shared/Projects/ReadOnly/r.txt", "Shared/Projects/RW/f.txt",
                                 "Private/ovtest1/notes.txt"})
            std::ofstream(share_ + "/" + file) << "0123456789";
        // ovtest1 is a power user with a single group, which the connect test counts. The second
        // user is the administrator that the fixed-folder test expects to be let through. The
        // reserved account is a power user as well, so its missing change events are not explained
        // by missing membership.
        write_groupmap(sandbox->root.at("etc/orvane/groupmap_refresh"),
                       {{{"orvane-admins", kAdmins}, {"orvane-powerusers", kPowerUsers}},
                        {{kUser1, {kPowerUsers}}, {kUser2, {kAdmins}}, {kReserved, {kPowerUsers}}}});
        // The map is built at run time because the grants are keyed by the numeric id the test
        // account has on this machine.
        auto [size_json, data_json] = processing_permissions(u1_.uid);
        auto [size, data] = sandbox->write_pair("processing", size_json, data_json);
        ASSERT_TRUE(sandbox->send_load(size, data));
        // The daemon publishes the map in its own time after the load request. Without this wait a
        // worker could be judged before the map is there, and refusals would then pass or fail for
        // the wrong reason.
        ASSERT_TRUE(SweeperSandbox::wait_for([] { return get_current_perm_table_index() == 1; }));
    }

    // Turns a name relative to the share, without a leading slash, into an absolute path for
    // checks on disk.
    std::string at(const std::string& name) const { return share_ + "/" + name; }

    // Runs `step` in a worker process of `user` whose library is set up as
    // the module sets it up at load; the ids must be the worker's afterwards.
    std::string as_worker(const char* user, const std::function<std::string(uid_t)>& step) const
    {
        // The step runs in a forked copy of the test, so what it writes to captured variables
        // stays in the child. Only the returned string, and files on disk, reach the parent.
        return run_in_child([&]() -> std::string {
            // The library's error lines explain a failure.
            std::string errors;
            // Set before the steps that can fail, so that lines logged while changing ids or
            // reading the configuration are caught too.
            orvane::log::set_capture([&](int, std::string_view line) { errors += std::string(line) + "\n"; });
            const auto who = account(user);
            if (!who)
                return std::string("no account ") + user;
            // An empty string means success here and for the step, and as_worker passes the same
            // convention on to its callers.
            std::string err = become_worker(user);
            if (!err.empty())
                return err;
            if (read_orvane_config() != 0)
                return "cannot read the configuration\n" + errors;
            set_reserved_user_uid();
            err = step(who->uid);
            // Looked at only when the step itself succeeded, so that the step's own message is not
            // replaced by this one.
            if (err.empty() && !holds_ids(who->uid))
                err = "the worker does not hold its own ids any more";
            // Success must stay exactly empty because callers compare it with "". Captured library
            // lines are added to a failure only, so errors logged during expected refusals do no
            // harm.
            return err.empty() ? err : err + "\nlibrary errors:\n" + errors;
        });
    }

    std::vector<ChangeEvent> change_events() const
    {
        std::vector<ChangeEvent> all;
        // Events are joined in the order the files are listed and keep their order within each
        // file. Tests compare them by position, so call this after the worker has ended and its
        // disconnect has written the buffer out.
        for (const std::string& f : files_with_prefix(sandbox->staging_dir(), "pending_")) {
            const auto events = read_change_events(f);
            all.insert(all.end(), events.begin(), events.end());
        }
        return all;
    }

    std::vector<AuditRecord> audit_records() const
    {
        std::vector<AuditRecord> all;
        // Gathers the records of all pending audit files, again read by the parent once the worker
        // has finished.
        for (const std::string& f : files_with_prefix(sandbox->audit_dir(), "pending_")) {
            const auto records = read_audit_records(f);
            all.insert(all.end(), records.begin(), records.end());
        }
        return all;
    }

};

// ---------------------------------------------------------------------------

TEST_F(Processing, FixedFoldersAreKeptFromNonAdministrators)
{
    // States of the attribute on the folder: missing, present with no bytes, or present with the
    // value "1". The first two differ although both have nothing to read.
    enum class Marker { none, empty, value };
    // The ways a client can try to remove or rename a folder, each reaching a different
    // pre-processing function: fdopendir_preprocess, open_preprocess and rename_preprocess.
    enum class Call { delete_listing, delete_open, rename };
    struct Row {
        const char* user;
        // The name as the client sends it. Its case may differ from the folder on disk.
        std::string name;
        Marker marker;
        Call call;
        int expected_errno;  // 0: allowed
    };
    // ovtest1 holds RWD on both A and its parent, so the rows without a marker show that rights
    // alone allow these calls. An EACCES in the other rows can then be put down to the marker.
    const std::vector<Row> rows = {
        {kUser1, "Shared/Projects/A", Marker::none, Call::delete_listing, 0},
        {kUser1, "Shared/Projects/A", Marker::none, Call::delete_open, 0},
        {kUser1, "Shared/Projects/A", Marker::none, Call::rename, 0},
        {kUser1, "Shared/Projects/A", Marker::empty, Call::delete_listing, EACCES},
        {kUser1, "Shared/Projects/A", Marker::empty, Call::delete_open, EACCES},
        {kUser1, "Shared/Projects/A", Marker::empty, Call::rename, EACCES},
        // An unreadable marker stops a delete through the listing only.
        {kUser1, "Shared/Projects/A", Marker::value, Call::delete_listing, EACCES},
        {kUser1, "Shared/Projects/A", Marker::value, Call::delete_open, 0},
        {kUser1, "Shared/Projects/A", Marker::value, Call::rename, 0},
        // "Shared" is compared case-sensitively.
        {kUser1, "shared/Projects/A", Marker::empty, Call::delete_listing, 0},
        {kUser1, "shared/Projects/A", Marker::empty, Call::delete_open, 0},
        // Administrators are not held.
        {kUser2, "Shared/Projects/A", Marker::empty, Call::delete_listing, 0},
        {kUser2, "Shared/Projects/A", Marker::empty, Call::delete_open, 0},
        {kUser2, "Shared/Projects/A", Marker::empty, Call::rename, 0},
    };
    // The marker goes on the real folder in each row, also in the rows that spell the name with a
    // lower-case "shared".
    const std::string folder_path = at("Shared/Projects/A");
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.user) + " " + row.name + " marker " + std::to_string(int(row.marker)) + " call " +
                     std::to_string(int(row.call)));
        // Each row starts without the marker left by the row before. The result is ignored because
        // the attribute may well be missing, as in the first row.
        lremovexattr(folder_path.c_str(), XATTR_FIXED_FOLDER);
        if (row.marker != Marker::none) {
            const char* value = row.marker == Marker::empty ? "" : "1";
            // A length of 0 still creates the attribute, which is how the empty state differs from
            // the missing one.
            ASSERT_EQ(lsetxattr(folder_path.c_str(), XATTR_FIXED_FOLDER, value, std::strlen(value), 0), 0);
        }
        EXPECT_EQ(as_worker(row.user,
                            [&](uid_t uid) -> std::string {
                                Session s(row.user, false);
                                CHECK(s.connected);
                                ov_perm_ctx_t* ctx = nullptr;
                                int r = -1, is_nav = 0;
                                // Cleared so that an old error code cannot pass for the one a
                                // refusal has to set.
                                errno = 0;
                                switch (row.call) {
                                case Call::delete_listing:
                                    r = fdopendir_preprocess(share_.c_str(), row.name.c_str(), 1, &s.pd, &is_nav, &ctx);
                                    break;
                                case Call::delete_open: {
                                    // The request asks for read access; the delete comes in
                                    // through the flag set to 1 after `created`, which ordinary
                                    // opens in this file pass as 0.
                                    e_open_mode_t mode = OPENMODE_READ;
                                    e_fsop_type_t op = FSOP_INVAL;
                                    char* full = get_full_path(share_.c_str(), row.name.c_str());
                                    int created = 0;
                                    struct stat st {};
                                    r = open_preprocess(share_.c_str(), row.name.c_str(), &mode, &op, &full, &created,
                                                        1, &s.pd, &st, "192.0.2.1", &ctx, 0);
                                    // The caller allocates the path and passes its address. A
                                    // refusal has to leave it null and a permitted call has to
                                    // keep it, so the free below fits both outcomes.
                                    CHECK((r == 0) == (full != nullptr));
                                    std::free(full);
                                    break;
                                }
                                case Call::rename: {
                                    int isdir = 0;
                                    char *from = nullptr, *to = nullptr;
                                    // "Shared/Projects/A" becomes "Shared/Projects/A2", in the
                                    // same parent, so no rights on a second folder come into play.
                                    // Only pre-processing runs, so the folder keeps its name for
                                    // the next row.
                                    const std::string target = row.name + "2";
                                    r = rename_preprocess(row.name.c_str(), target.c_str(), share_.c_str(), &ctx,
                                                          &isdir, &s.pd, &is_nav, &from, &to);
                                    CHECK((r == 0) == (from != nullptr && to != nullptr));
                                    // The kind is checked for a permitted rename only; a refusal
                                    // may leave it unset.
                                    CHECK(r != 0 || isdir == 1);
                                    std::free(from);
                                    std::free(to);
                                    break;
                                }
                                }
                                // Saved before release, whose change of ids may overwrite errno.
                                const int err = errno;
                                // Root is given back before the checks below, since a failing
                                // check returns at once and the session would otherwise disconnect
                                // as root.
                                release(ctx);
                                CHECK(r == (row.expected_errno == 0 ? 0 : -1));
                                CHECK(row.expected_errno == 0 || err == row.expected_errno);
                                // Checked while the session is still connected; as_worker checks
                                // again after it has disconnected.
                                CHECK(holds_ids(uid));
                                return "";
                            }),
                  "");
    }
}

TEST_F(Processing, RefusalsGiveTheirErrnoAndLeaveNothingBehind)
{
    // Each row calls one pre-processing function for ovtest1 and reports the
    // full path it was left with (if any).
    using Call = std::function<int(Session&, ov_perm_ctx_t**, char**)>;
    const std::string share = share_;
    // Points into the local `share`, and the calls below keep just the pointer, so `share` must
    // outlive the rows and stay unchanged.
    const char* root = share.c_str();
    // Each helper binds a name and returns a call with the common signature of the table. The
    // names are string literals, so keeping the bare pointer is fine. For mkdir, rmdir and unlink
    // the function builds the full path itself, while the open and create helpers must allocate it
    // first.
    auto mkdir_in = [root](const char* name) -> Call {
        return [=](Session& s, ov_perm_ctx_t** ctx, char** full) { return mkdir_preprocess(root, name, full, &s.pd, ctx); };
    };
    auto rmdir_of = [root](const char* name) -> Call {
        return [=](Session& s, ov_perm_ctx_t** ctx, char** full) { return rmdir_preprocess(full, root, name, &s.pd, ctx); };
    };
    auto unlink_of = [root](const char* name) -> Call {
        return [=](Session& s, ov_perm_ctx_t** ctx, char** full) { return unlink_preprocess(root, name, full, &s.pd, ctx); };
    };
    auto open_as = [root](const char* name, e_open_mode_t mode) -> Call {
        return [=](Session& s, ov_perm_ctx_t** ctx, char** full) {
            // A copy for each call, because open_preprocess may change the mode: the dump-file
            // test sees OPENMODE_CREATE come back as OPENMODE_WRITE.
            e_open_mode_t m = mode;
            e_fsop_type_t op = FSOP_INVAL;
            int created = 0;
            struct stat st {};
            *full = get_full_path(root, name);
            return open_preprocess(root, name, &m, &op, full, &created, 0, &s.pd, &st, "192.0.2.1", ctx, 0);
        };
    };
    // Dispositions are the SMB create numbers: 1 opens an existing file, 2 creates a new one, 4
    // overwrites an existing one. 7 is outside the defined range and must be refused even where
    // the user may write.
    auto create_file = [root](const char* name, uint32_t disposition, int write) -> Call {
        return [=](Session& s, ov_perm_ctx_t** ctx, char** full) {
            int exists = -1;
            *full = get_full_path(root, name);
            return create_file_preprocess(write, full, name, name, ctx, &exists, 0, disposition, 0, root, &s.pd);
        };
    };
    // The helper takes create before delete, but create_dir_preprocess takes the delete flag
    // first. create_dir(name, 0, 1) therefore calls it with 1 as its first argument and 0 for
    // create.
    auto create_dir = [root](const char* name, int create, int delete_access) -> Call {
        return [=](Session& s, ov_perm_ctx_t** ctx, char** full) {
            *full = get_full_path(root, name);
            return create_dir_preprocess(delete_access, name, full, create, root, &s.pd, ctx);
        };
    };
    struct Row {
        const char* what;
        Call call;
        int expected_errno;  // 0: allowed
        // With the default, an allowed call must return with root held and a context to release.
        // The value is not used for refusals, which must hand over neither.
        bool hands_root = true;  // an allowed open leaves raising to the caller
    };
    // The error code is part of what is tested and varies by operation: a missing right gives
    // EPERM for rmdir and stat, but EACCES for mkdir, unlink and lstat. Write on the parent is
    // enough for unlink, whereas rmdir also needs the delete right. The rows only ask for a
    // verdict and do not carry out the operation, so f.txt is still there for each row that names
    // it.
    const std::vector<Row> rows = {
        {"mkdir with RW on the parent", mkdir_in("Shared/Projects/RW/new"), 0},
        {"mkdir with R on the parent", mkdir_in("Shared/Projects/ReadOnly/new"), EACCES},
        {"rmdir with RWD on the parent", rmdir_of("Shared/Projects/B"), 0},
        {"rmdir with RW on the parent", rmdir_of("Shared/Projects/RW/Sub"), EPERM},
        {"unlink with RW on the parent", unlink_of("Shared/Projects/RW/f.txt"), 0},
        {"unlink with R on the parent", unlink_of("Shared/Projects/ReadOnly/r.txt"), EACCES},
        {"open for reading", open_as("Shared/Projects/ReadOnly/r.txt", OPENMODE_READ), 0, false},
        {"open for writing with R", open_as("Shared/Projects/ReadOnly/r.txt", OPENMODE_WRITE), EACCES},
        {"open to create with R", open_as("Shared/Projects/ReadOnly/new.txt", OPENMODE_CREATE), EACCES},
        {"open to change attributes", open_as("Shared/Projects/ReadOnly/r.txt", OPENMODE_CHATTR), 0, false},
        {"open without a mode", open_as("Shared/Projects/RW/f.txt", OPENMODE_INVALID), EACCES},
        {"FILE_OVERWRITE of a missing file", create_file("Shared/Projects/RW/missing.txt", 4, 1), EACCES},
        {"FILE_OVERWRITE of a file", create_file("Shared/Projects/RW/f.txt", 4, 1), 0},
        {"FILE_CREATE with R", create_file("Shared/Projects/ReadOnly/new.txt", 2, 1), EACCES},
        {"FILE_OPEN for reading with R", create_file("Shared/Projects/ReadOnly/r.txt", 1, 0), 0},
        {"FILE_OPEN for writing with R", create_file("Shared/Projects/ReadOnly/r.txt", 1, 1), EACCES},
        {"unknown disposition", create_file("Shared/Projects/RW/f.txt", 7, 1), EACCES},
        {"directory create with R", create_dir("Shared/Projects/ReadOnly/new", 1, 0), EACCES},
        {"directory open", create_dir("Shared/Projects/ReadOnly/X", 0, 0), 0},
        {"delete of a user's folder", create_dir("Private/ovtest1", 0, 1), EACCES},
        {"delete below a user's folder", create_dir("Private/ovtest1/sub", 0, 1), 0},
        {"delete request on a user's folder",
         [root](Session& s, ov_perm_ctx_t** ctx, char** full) {
             // The user owns this folder on disk, yet a delete request on the folder itself is
             // refused, just as through the directory create call above.
             e_open_mode_t m = OPENMODE_READ;
             e_fsop_type_t op = FSOP_INVAL;
             int created = 0;
             struct stat st {};
             *full = get_full_path(root, "Private/ovtest1");
             return open_preprocess(root, "Private/ovtest1", &m, &op, full, &created, 1, &s.pd, &st, "", ctx, 0);
         },
         EACCES},
        {"delete request below a user's folder",
         [root](Session& s, ov_perm_ctx_t** ctx, char** full) {
             // One level further down the same delete flag is accepted, so the refusal is tied to
             // the user's top folder and not to everything under Private.
             e_open_mode_t m = OPENMODE_WRITE;
             e_fsop_type_t op = FSOP_INVAL;
             int created = 0;
             struct stat st {};
             *full = get_full_path(root, "Private/ovtest1/notes.txt");
             return open_preprocess(root, "Private/ovtest1/notes.txt", &m, &op, full, &created, 1, &s.pd, &st, "",
                                    ctx, 0);
         },
         0, false},
        {"stat of a folder without navigation",
         [root](Session& s, ov_perm_ctx_t** ctx, char**) {
             // The navigation right on NavOnly does not carry over to Inner, which has an empty
             // list of its own.
             return stat_preprocess(&s.pd, "Shared/NavOnly/Inner", root, ctx);
         },
         EPERM},
        {"stat of a folder", [root](Session& s, ov_perm_ctx_t** ctx, char**) {
             return stat_preprocess(&s.pd, "Shared/Projects", root, ctx);
         },
         0},
        // The module takes a status before its verdict and hands the kind over.
        {"stat verdict of a file, its kind known",
         [root](Session& s, ov_perm_ctx_t**, char**) {
             return stat_verdict(&s.pd, "Shared/Projects/RW/f.txt", root, FSTYPE_FILE);
         },
         0, false},
        {"stat verdict of a missing name, its kind known, as when the verdict takes the status",
         [root](Session& s, ov_perm_ctx_t**, char**) {
             // The first call passes the kind the caller already knows; the second passes 0, so
             // that the function has to find it out. Both names are missing from the same folder,
             // so the verdicts must agree.
             const int known = stat_verdict(&s.pd, "Shared/NavOnly/Inner/none", root, FSTYPE_DOES_NOT_EXIST);
             const int measured = stat_verdict(&s.pd, "Shared/NavOnly/Inner/gone", root, 0);
             // -2 is neither 0 nor -1, so a disagreement fails the row whatever result it expects.
             return known == measured ? known : -2;
         },
         0, false},
        {"lstat of a folder without navigation",
         [root](Session& s, ov_perm_ctx_t** ctx, char**) {
             // The same folder as in the stat row, refused with a different error code.
             return lstat_preprocess(root, "Shared/NavOnly/Inner", ctx, &s.pd);
         },
         EACCES},
        {"chdir into a navigation folder",
         [root](Session& s, ov_perm_ctx_t** ctx, char**) { return chdir_preprocess("Shared/NavOnly", root, &s.pd, ctx); },
         0},
        {"chdir below it", [root](Session& s, ov_perm_ctx_t** ctx, char**) {
             // Entering NavOnly is allowed, but the right stops there and Inner cannot be entered.
             return chdir_preprocess("Shared/NavOnly/Inner", root, &s.pd, ctx);
         },
         EACCES},
        {"statvfs, which no rule allows",
         [root](Session& s, ov_perm_ctx_t** ctx, char**) { return statvfs_preprocess(root, ".", &s.pd, ctx); }, EACCES},
        {"opendir of the current directory",
         [share](Session& s, ov_perm_ctx_t** ctx, char** full) {
             // "." is judged by the working directory it stands for, here Inner, and so it is
             // refused like Inner by name.
             const std::string cwd = share + "/Shared/NavOnly/Inner";
             int is_nav = 0;
             return opendir_preprocess(".", cwd.c_str(), share.c_str(), full, ctx, &s.pd, &is_nav);
         },
         EACCES},
        {"opendir of the share root",
         [share](Session& s, ov_perm_ctx_t** ctx, char** full) {
             int is_nav = 0;
             const int r = opendir_preprocess(".", share.c_str(), share.c_str(), full, ctx, &s.pd, &is_nav);
             // At the share root the path must come back as "." itself. Any other path is turned
             // into -2, which fails the row.
             return r == 0 && std::strcmp(*full, ".") != 0 ? -2 : r;
         },
         0},
        {"opendir from outside the share",
         [share](Session& s, ov_perm_ctx_t** ctx, char** full) {
             int is_nav = 0;
             // The working directory does not lie below the share, so "." has no name within it
             // and must be refused.
             return opendir_preprocess(".", "/etc", share.c_str(), full, ctx, &s.pd, &is_nav);
         },
         EACCES},
    };
    // One worker and one session serve the whole table. Failures are collected instead of ending
    // the run at the first, so one bad row does not hide the others.
    EXPECT_EQ(as_worker(kUser1,
                        [&](uid_t uid) -> std::string {
                            Session s(kUser1, false);
                            CHECK(s.connected);
                            std::string failures;
                            for (const Row& row : rows) {
                                ov_perm_ctx_t* ctx = nullptr;
                                char* full = nullptr;
                                errno = 0;
                                const int r = row.call(s, &ctx, &full);
                                const int err = errno;
                                // Taken before release, which would drop root and hide whether the
                                // call had handed it over.
                                const bool root_now = geteuid() == 0;
                                const bool ctx_handed = ctx != nullptr;
                                release(ctx);
                                // An allowed row must return 0 and agree with hands_root in both
                                // the effective id and the context. A refusal must return -1 with
                                // the exact error code and leave no root, no context and no path,
                                // so the caller has nothing to undo.
                                const bool ok = row.expected_errno == 0
                                                    ? r == 0 && root_now == row.hands_root && ctx_handed == row.hands_root
                                                    : r == -1 && err == row.expected_errno && !root_now &&
                                                          !ctx_handed && full == nullptr;
                                if (!ok)
                                    failures += std::string(row.what) + ": returned " + std::to_string(r) + " errno " +
                                                std::to_string(err) + (root_now ? " as root" : "") +
                                                (full != nullptr ? " with a full path" : "") + "\n";
                                std::free(full);
                                // Stops the table here, because rows after this one would be
                                // judged under the wrong ids. The failures gathered so far are
                                // reported as well.
                                if (!holds_ids(uid))
                                    return failures + row.what + ": ids not restored";
                            }
                            return failures;
                        }),
              "");
}

TEST_F(Processing, RenamesWithinAParentAndMovesAcrossParents)
{
    struct Row {
        const char* from;
        const char* to;
        int expected_errno;
        // Compared for allowed rows only; in the refused ones it just describes the source.
        int isdir;
    };
    // RW is 3 and lacks the delete bit 4, so Sub may get a new name inside RW but may not leave
    // it. A may move because its parent Projects grants 7. r.txt may not go into RW even though RW
    // can be written, since it would leave a folder with R only. A missing source gives ENOENT,
    // not a refusal of access.
    const std::vector<Row> rows = {
        // A folder renamed in place needs write on its parent only for the new name.
        {"Shared/Projects/RW/Sub", "Shared/Projects/RW/Sub2", 0, 1},
        // Moving it out needs RWD on the parent it leaves.
        {"Shared/Projects/RW/Sub", "Shared/Projects/B/Sub", EACCES, 1},
        {"Shared/Projects/A", "Shared/Projects/B/A", 0, 1},
        {"Shared/Projects/ReadOnly/X", "Shared/Projects/ReadOnly/Y", EACCES, 1},
        {"Shared/Projects/RW/f.txt", "Shared/Projects/RW/g.txt", 0, 0},
        {"Shared/Projects/ReadOnly/r.txt", "Shared/Projects/RW/r.txt", EACCES, 0},
        {"Shared/Projects/RW/nothing", "Shared/Projects/RW/else", ENOENT, 0},
    };
    EXPECT_EQ(as_worker(kUser1,
                        [&](uid_t) -> std::string {
                            Session s(kUser1, false);
                            CHECK(s.connected);
                            std::string failures;
                            for (const Row& row : rows) {
                                ov_perm_ctx_t* ctx = nullptr;
                                char *from = nullptr, *to = nullptr;
                                // Starts at -1 so that a kind the function did not set cannot be
                                // mistaken for 0, a file.
                                int isdir = -1, is_nav = 0;
                                errno = 0;
                                const int r = rename_preprocess(row.from, row.to, share_.c_str(), &ctx, &isdir, &s.pd,
                                                                &is_nav, &from, &to);
                                const int err = errno;
                                const bool handed = ctx != nullptr;
                                release(ctx);
                                // On success both paths must be the absolute forms of the names
                                // given. On refusal both must be null, so that no half-filled pair
                                // is left to the caller.
                                const bool ok = row.expected_errno == 0
                                                    ? r == 0 && handed && isdir == row.isdir && from != nullptr &&
                                                          to != nullptr && at(row.from) == from && at(row.to) == to
                                                    : r == -1 && err == row.expected_errno && !handed &&
                                                          from == nullptr && to == nullptr;
                                if (!ok)
                                    failures += std::string(row.from) + " -> " + row.to + ": returned " +
                                                std::to_string(r) + " errno " + std::to_string(err) + " isdir " +
                                                std::to_string(isdir) + "\n";
                                std::free(from);
                                std::free(to);
                            }
                            return failures;
                        }),
              "");
}

TEST_F(Processing, ListingHidesEntriesTheUserMayNotSee)
{
    EXPECT_EQ(as_worker(kUser1,
                        [&](uid_t) -> std::string {
                            Session s(kUser1, false);
                            CHECK(s.connected);
                            modify_file_evt_s_t* record = nullptr;
                            char* base = nullptr;
                            CHECK(readdir_preprocess(&record, &base, &s.pd) == -1);  // no record yet

                            std::string listed = "Shared/NavOnly";
                            // The record points into `listed`, which therefore has to stay alive
                            // and unchanged while the record is in use.
                            modify_file_evt_s_t dir_record{listed.data(), 0, 0};
                            s.pd.pmodify = &dir_record;
                            CHECK(readdir_preprocess(&record, &base, &s.pd) == 0);
                            // Both pointers come back as they were stored, without a copy. The
                            // base name belongs to the record and must not be freed here.
                            CHECK(record == &dir_record && base == listed.data());

                            char buffer[64];
                            int allowed = 0;
                            // The name is joined before the verdict, so the buffer holds
                            // "Shared/NavOnly/Inner" even for an entry that is to be hidden.
                            readir_postprocess(&allowed, "Inner", base, buffer, sizeof buffer, share_.c_str(), &s.pd);
                            CHECK(allowed != OVPERMS_HAS_PERMS);
                            CHECK(std::string(buffer) == "Shared/NavOnly/Inner");
                            readir_postprocess(&allowed, "Projects", "Shared", buffer, sizeof buffer, share_.c_str(),
                                               &s.pd);
                            CHECK(allowed == OVPERMS_HAS_PERMS);

                            // A joined name that does not fit is refused whole,
                            // never cut into another path.
                            char small[32 + 8];
                            // The array has 40 bytes but the call is told 32. The last 8 keep
                            // their 'Z' unless the function writes past the size it was given.
                            std::memset(small, 'Z', sizeof small);
                            // The folder name alone has 33 characters, and with "/Projects" the
                            // joined name needs 42 and a terminator, well over 32.
                            readir_postprocess(&allowed, "Projects", "Shared/NavOnly/Inner/deeper/still", small, 32,
                                               share_.c_str(), &s.pd);
                            CHECK(allowed == OVPERMS_INVALID_ARGS);
                            // The buffer is left as an empty string, so a caller that ignores the
                            // verdict does not pick up a shortened path.
                            CHECK(small[0] == '\0');
                            for (size_t i = 32; i < sizeof small; ++i)
                                CHECK(small[i] == 'Z');
                            // Detached before the step ends: the record is a local declared after
                            // the session, so it is gone when the session disconnects.
                            s.pd.pmodify = nullptr;
                            return "";
                        }),
              "");
}

// Runs each operation as the module does: pre-processing, the operation as
// root, release, post-processing.
TEST_F(Processing, EveryChangeLandsInADumpFileWithItsUserMark)
{
    const std::string share = share_;
    const char* root = share.c_str();
    EXPECT_EQ(as_worker(kUser1,
                        [&](uid_t) -> std::string {
                            Session s(kUser1, false);
                            CHECK(s.connected);
                            ov_perm_ctx_t* ctx = nullptr;
                            char* full = nullptr;

                            CHECK(mkdir_preprocess(root, "Shared/Projects/RW/made", &full, &s.pd, &ctx) == 0);
                            CHECK(mkdir(full, 0755) == 0);
                            // Root is given back before post-processing, which therefore runs with
                            // the user's ids, as in each operation below.
                            release(ctx);
                            mkdir_postprocess(&s.pd, &full);
                            // mkdir_postprocess takes the path by address and clears it, so there
                            // is no free here. The other post-processing calls leave the path to
                            // the caller.
                            CHECK(full == nullptr);

                            full = get_full_path(root, "Shared/Projects/RW/created.txt");
                            int exists = -1;
                            CHECK(create_file_preprocess(1, &full, "Shared/Projects/RW/created.txt", "created.txt",
                                                         &ctx, &exists, 0, 2, 0, root, &s.pd) == 0);
                            // Disposition 2 is a create, and the function reports that no file of
                            // that name was there before.
                            CHECK(exists == 0);
                            int fd = open(full, O_CREAT | O_WRONLY, 0644);
                            CHECK(fd >= 0);
                            close(fd);
                            release(ctx);
                            create_file_postprocess(&s.pd, full);
                            std::free(full);

                            // A plain open that creates the file.
                            e_open_mode_t mode = OPENMODE_CREATE;
                            e_fsop_type_t op = FSOP_INVAL;
                            int created = 0;
                            struct stat st {};
                            full = get_full_path(root, "Shared/Projects/RW/opened.txt");
                            CHECK(open_preprocess(root, "Shared/Projects/RW/opened.txt", &mode, &op, &full, &created,
                                                  0, &s.pd, &st, "", &ctx, 0) == 0);
                            // A create request comes back as a write open with the create noted
                            // separately; `created` is what later tells open_postprocess to record
                            // it.
                            CHECK(created == 1 && op == FSOP_CREATE && mode == OPENMODE_WRITE);
                            // Unlike the other calls, open_preprocess hands over no root, so the
                            // caller raises for the open itself and releases afterwards.
                            CHECK(raise_permissions(&ctx) == 1);
                            fd = open(full, O_CREAT | O_WRONLY, 0644);
                            CHECK(fd >= 0);
                            close(fd);
                            release(ctx);
                            CHECK(open_postprocess(&st, &ctx, &full, created) == 0);
                            std::free(full);

                            full = get_full_path(root, "Shared/Projects/RW/dir_by_create");
                            CHECK(create_dir_preprocess(0, "Shared/Projects/RW/dir_by_create", &full, 1, root, &s.pd,
                                                        &ctx) == 0);
                            CHECK(mkdir(full, 0755) == 0);
                            release(ctx);
                            create_dir_postprocess(full, &s.pd);
                            std::free(full);

                            CHECK(ntimes_file_preprocess(&full, root, "Shared/Projects/RW/f.txt", &ctx) == 0);
                            // A null time means now. The contents stay the same, yet the change of
                            // times is expected as an OPEN event below.
                            CHECK(utimes(full, nullptr) == 0);
                            release(ctx);
                            ntimes_file_postprocess(full, &s.pd);
                            std::free(full);

                            int isdir = -1, is_nav = 0;
                            char *from = nullptr, *to = nullptr;
                            CHECK(rename_preprocess("Shared/Projects/RW/Sub", "Shared/Projects/RW/Renamed", root, &ctx,
                                                    &isdir, &s.pd, &is_nav, &from, &to) == 0);
                            CHECK(rename(from, to) == 0);
                            release(ctx);
                            // The order turns round here: pre-processing fills the old path and
                            // then the new one, while post-processing takes the new path first.
                            // The kind found beforehand is passed along with them.
                            rename_postprocess(to, from, isdir, &s.pd);
                            std::free(from);
                            std::free(to);

                            CHECK(unlink_preprocess(root, "Shared/Projects/RW/f.txt", &full, &s.pd, &ctx) == 0);
                            CHECK(unlink(full) == 0);
                            release(ctx);
                            // Gets no session data, yet the event must still carry the user's id.
                            unlink_postprocess(full);
                            std::free(full);

                            CHECK(rmdir_preprocess(&full, root, "Shared/Projects/B", &s.pd, &ctx) == 0);
                            // B was created empty in SetUp, so a plain rmdir is enough.
                            CHECK(rmdir(full) == 0);
                            release(ctx);
                            rmdir_postprocess(full);
                            std::free(full);
                            return "";  // the disconnect flushes the staging buffer
                        }),
              "");

    // Root's and the reserved account's changes are never recorded.
    for (const char* user : {"root", kReserved}) {
        SCOPED_TRACE(user);
        EXPECT_EQ(run_in_child([&]() -> std::string {
                      // Root keeps the ids it was forked with; only the reserved account has to
                      // become a worker.
                      if (std::string(user) != "root" && !become_worker(user).empty())
                          return "cannot become the reserved user";
                      read_orvane_config();
                      set_reserved_user_uid();
                      Session s(user, false);
                      CHECK(s.connected);
                      const std::string path = at("Shared/Projects/A/a.txt");
                      // Only post-processing is called, on a file that stays as it is. An event
                      // recorded by mistake would end up in the same dump files and break the
                      // count below.
                      create_file_postprocess(&s.pd, path.c_str());
                      unlink_postprocess(path.c_str());
                      return "";
                  }),
                  "");
    }

    const int MKDIR = VFSEVENT__OP_TYPE__OPTYPE_MKDIR, CREATE = VFSEVENT__OP_TYPE__OPTYPE_CREATE,
              OPEN = VFSEVENT__OP_TYPE__OPTYPE_OPEN, RENAME = VFSEVENT__OP_TYPE__OPTYPE_RENAME,
              UNLINK = VFSEVENT__OP_TYPE__OPTYPE_UNLINK, RMDIR = VFSEVENT__OP_TYPE__OPTYPE_RMDIR;
    const int DIR = VFSEVENT__FS_ELEM_TYPE__FSELEMTYPE_DIR, FILE = VFSEVENT__FS_ELEM_TYPE__FSELEMTYPE_FILE;
    struct Expected {
        int optype, type;
        // Filled for a rename only; the other events must have an empty second path.
        std::string path, rename_path;
    };
    // In the order of the operations above. The plain open that made a new file counts as CREATE,
    // the directory made through the create call counts as MKDIR, and the change of times counts
    // as OPEN.
    const std::vector<Expected> expected = {
        {MKDIR, DIR, at("Shared/Projects/RW/made"), ""},
        {CREATE, FILE, at("Shared/Projects/RW/created.txt"), ""},
        {CREATE, FILE, at("Shared/Projects/RW/opened.txt"), ""},
        {MKDIR, DIR, at("Shared/Projects/RW/dir_by_create"), ""},
        {OPEN, FILE, at("Shared/Projects/RW/f.txt"), ""},
        {RENAME, DIR, at("Shared/Projects/RW/Sub"), at("Shared/Projects/RW/Renamed")},
        {UNLINK, FILE, at("Shared/Projects/RW/f.txt"), ""},
        {RMDIR, DIR, at("Shared/Projects/B"), ""},
    };
    const std::vector<ChangeEvent> events = change_events();
    // Fatal, so that the loop cannot read past the shorter list. It also shows that root and the
    // reserved account added nothing.
    ASSERT_EQ(events.size(), expected.size());
    for (size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE("event " + std::to_string(i));
        EXPECT_EQ(events[i].optype, expected[i].optype);
        EXPECT_EQ(events[i].fselem_type, expected[i].type);
        EXPECT_EQ(events[i].path, expected[i].path);
        EXPECT_EQ(events[i].rename_path, expected[i].rename_path);
        // The changes themselves were made as root, but the events must name the user the worker
        // acts for.
        EXPECT_EQ(events[i].uid, u1_.uid);
    }
    // The mark is read from entries that still exist. The renamed folder is looked up under its
    // new name, while f.txt and B have been removed.
    for (const char* marked : {"Shared/Projects/RW/made", "Shared/Projects/RW/created.txt",
                               "Shared/Projects/RW/dir_by_create", "Shared/Projects/RW/Renamed"})
        EXPECT_EQ(xattr(at(marked), XATTR_MODIFYING_USER), kUser1) << marked;
}

TEST_F(Processing, ReadsAndUnmodifiedClosesAreAudited)
{
    const std::string file = at("Shared/Projects/A/a.txt");
    EXPECT_EQ(as_worker(kUser1,
                        [&](uid_t) -> std::string {
                            // Auditing is switched on for the session here, and the opens below
                            // also pass 1 as their last argument, where the other tests pass 0.
                            Session s(kUser1, true);
                            CHECK(s.connected);
                            ov_perm_ctx_t* ctx = nullptr;
                            struct Open {
                                const char* name;
                                e_open_mode_t mode;
                            };
                            // One read of a file; a folder and a write make no audit event.
                            for (const Open& o : {Open{"Shared/Projects/A/a.txt", OPENMODE_READ},
                                                  Open{"Shared/Projects/A", OPENMODE_READ},
                                                  Open{"Shared/Projects/A/a.txt", OPENMODE_WRITE}}) {
                                e_open_mode_t mode = o.mode;
                                e_fsop_type_t op = FSOP_INVAL;
                                int created = 0;
                                struct stat st {};
                                char* full = get_full_path(share_.c_str(), o.name);
                                CHECK(open_preprocess(share_.c_str(), o.name, &mode, &op, &full, &created, 0, &s.pd,
                                                      &st, "192.0.2.9", &ctx, 1) == 0);
                                CHECK(ctx == nullptr);  // the caller raises for the open itself
                                const int r = open_postprocess(&st, &ctx, &full, created);
                                // For a folder open_postprocess returns -1 and clears the path;
                                // for a file it returns 0 and leaves the path to be freed here.
                                CHECK(r == (S_ISDIR(st.st_mode) ? -1 : 0));
                                CHECK((r == -1) == (full == nullptr));
                                std::free(full);
                            }

                            // Closes: a modified file makes a change event and
                            // clears the mark; the next close is audited.
                            std::string path = "Shared/Projects/A/a.txt";
                            // Starts out marked as modified, so the first close below takes the
                            // change branch.
                            modify_file_evt_s_t record{path.data(), 1, 0};
                            s.pd.pmodify = &record;
                            modify_file_evt_s_t* handed = nullptr;
                            // Opened directly and not through pre-processing, so this adds no
                            // audit record of its own. It is read-only: whether the file counts as
                            // modified comes from the record, not from the descriptor.
                            const int fd = open(file.c_str(), O_RDONLY);
                            CHECK(fd >= 0);
                            close_preprocess(1, fd, &s.pd, &handed, 1, "192.0.2.9");
                            // The caller gets the same record back with its mark cleared, which is
                            // why the identical call that follows is treated as an unmodified
                            // close.
                            CHECK(handed == &record && record.is_modified == 0);
                            close_preprocess(1, fd, &s.pd, &handed, 1, "192.0.2.9");
                            close_preprocess(1, fd, &s.pd, &handed, 0, "192.0.2.9");  // connection gone: nothing
                            close_preprocess(1, 0, &s.pd, &handed, 1, "192.0.2.9");   // no descriptor: nothing
                            close(fd);
                            // Detached while the record is still alive, because the session is
                            // destroyed after it.
                            s.pd.pmodify = nullptr;
                            return "";
                        }),
              "");

    const std::vector<AuditRecord> records = audit_records();
    // The read open and the second close give one record each. The folder, the write open, the
    // modified close and the last two closes give none.
    ASSERT_EQ(records.size(), 2u) << "one read open and one unmodified close";
    for (const AuditRecord& r : records) {
        // The record holds the absolute path, although the open was given a name relative to the
        // share.
        EXPECT_EQ(r.path, file);
        EXPECT_EQ(r.ip_address, "192.0.2.9");
        EXPECT_EQ(r.uid, u1_.uid);
        EXPECT_EQ(r.size, 10u);
    }
    const std::vector<ChangeEvent> events = change_events();
    // The one event comes from the modified close. The write open adds none, since it did not
    // create the file.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].optype, VFSEVENT__OP_TYPE__OPTYPE_OPEN);
    EXPECT_EQ(events[0].path, file);
    EXPECT_EQ(xattr(file, XATTR_MODIFYING_USER), kUser1);
}

TEST_F(Processing, ConnectResolvesTheUserAndCountsConnections)
{
    EXPECT_EQ(as_worker(kUser1,
                        [&](uid_t uid) -> std::string {
                            {
                                // In a block of its own, so that this session is gone before the
                                // real one connects. As it did not connect, its destructor does
                                // not disconnect either.
                                Session unknown("no-such-user-here", false);
                                CHECK(!unknown.connected && unknown.users == 0);
                            }
                            Session s(kUser1, false);
                            // A count of 1 also shows that the failed attempt before it was not
                            // counted.
                            CHECK(s.connected && s.users == 1);
                            CHECK(s.pd.refresh_creds.euid == uid);
                            // The groups must come from the group map written in SetUp, where
                            // ovtest1 belongs to the power users alone.
                            CHECK(s.pd.groupmap.num_sup_gids == 1 && s.pd.groupmap.gids[0] == kPowerUsers);
                            // Connecting must set the refresh time to about now. The difference is
                            // taken without its sign, so a time more than a minute ahead fails as
                            // well as one that lies too far back or was left at zero.
                            CHECK(std::abs(s.pd.refresh_creds.permmap_refresh - time(nullptr)) < 60);
                            return "";
                        }),
              "");
}

}  // namespace
