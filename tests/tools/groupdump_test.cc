// groupdump run as a program on maps from the test builder and on copies
// patched to break one field at a time. Standard output and standard error
// are checked apart: the dump goes to one, the bail lines to the other.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "groupmap_builder.h"
#include "map_load.h"
#include "orvane/groupmap.h"
#include "process.h"

// Starts the groupdump program as a child process on map files and compares its exit status,
// standard output and standard error with exact text. Each test takes the bytes of a map, either
// built from sample() or filled with zeros, may overwrite single fields through put32, stores them
// with write_map and passes the path to run. The two streams land in files under the fixture's
// scratch root, which later runs in the same test overwrite, so run reads both into an Output
// before it returns. The last test uses run_command instead, since it needs both streams in one
// text.
extern char** environ;

using namespace orvane::test;
using Bytes = std::vector<unsigned char>;

namespace {

// Offsets inside a map run from 0 to 8191, and the byte at 8191 has to be 0, so kSize itself is
// the first offset beyond the map.
constexpr uint32_t kSize = 8192;

// The status stays -1 when the program could not be started or was ended by a signal, which no
// expected status equals.
struct Output {
    int status = -1;
    std::string out;
    std::string err;
};

std::string read_all(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Two reserved groups, two users (the second without groups).
GroupMapSpec sample()
{
    return {{{ORVANE_ADMINS_GROUP, 500}, {ORVANE_POWERUSERS_GROUP, 501}}, {{"Alice", {500, 1000}}, {"bob", {}}}};
}

// The header takes 16 bytes: roffs at 0, rnum at 4, uoffs at 8 and unum at 12. Reserved items of 8
// bytes follow, so item 1 starts at 24.
constexpr size_t reserved_item(size_t i) { return 16 + 8 * i; }
// Valid only for maps with two reserved groups, as sample() has: user 0 is at 32 and user 1 at 48.
// An item holds noffs, nlen, goffs and glen, 4 bytes each.
constexpr size_t user_item(size_t i) { return 16 + 8 * 2 + 16 * i; }

// Copies bytes instead of storing through a pointer because one case writes at 8187, which is not
// a multiple of 4.
void put32(Bytes& map, size_t offset, uint32_t value) { std::memcpy(map.data() + offset, &value, 4); }

// A user without groups ends right after the colon, with no space.
const std::string kFullDump = "2 reserved groups\n  'orvane-admins': 500\n  'orvane-powerusers': 501\n"
                              "2 users\n  'Alice': 500 1000\n  'bob':\n";

class GroupDump : public testing::Test {
protected:
    // Runs the program with its two output streams in separate files.
    Output run(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv{GROUPDUMP};
        argv.insert(argv.end(), args.begin(), args.end());
        // These pointers lead into the strings of argv, so argv must not grow or change from here
        // until the spawn.
        std::vector<char*> c_argv;
        for (std::string& a : argv)
            c_argv.push_back(a.data());
        // The argument array has to end with a null pointer.
        c_argv.push_back(nullptr);

        const std::string out = root_.at("stdout"), err = root_.at("stderr");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = -1;
        // posix_spawn returns the error number itself, which is why the failure text is made from
        // spawned and not from errno.
        const int spawned = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, c_argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        Output r;
        if (spawned != 0) {
            ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(spawned);
            return r;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = read_all(out);
        r.err = read_all(err);
        return r;
    }

    // The temporary stream is destroyed at the end of its statement, so the file is complete and
    // closed before a caller passes the returned path to run.
    std::string write_map(const Bytes& bytes)
    {
        std::ofstream(map_, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return map_;
    }

    // Stops before the address, which can differ between runs; callers compare it as a prefix.
    std::string mapped_line() const { return "Mapped '" + map_ + "' at "; }

    ScratchRoot root_;
    // Initialized from root_, so it has to stay declared after it.
    std::string map_ = root_.at("groupmap");
};

}  // namespace

TEST_F(GroupDump, FailuresBeforeTheDump)
{
    const Output usage = run({});
    EXPECT_EQ(usage.status, 1);
    EXPECT_EQ(usage.err, std::string("Usage:\n") + GROUPDUMP + " <filename>\n");
    EXPECT_EQ(usage.out, "");

    const Output missing = run({root_.at("absent")});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err, root_.at("absent") + ": No such file or directory\n");

    // 4096 is half the size of a sample map, and 8193 is one byte over it, so each size runs into
    // a different check.
    const std::pair<size_t, std::string> unmappable[] = {{4096, "File too short\n"}, {8193, "File not aligned\n"}};
    for (const auto& [size, err] : unmappable) {
        const Output r = run({write_map(Bytes(size, 0))});
        EXPECT_EQ(r.status, 3) << size;
        EXPECT_EQ(r.err, err);
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(GroupDump, DumpsAWellFormedMap)
{
    const Output r = run({write_map(build_groupmap(sample()))});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kFullDump);
    // rfind with position 0 can match only at the start, which makes this a test for a prefix.
    EXPECT_EQ(r.err.rfind(mapped_line(), 0), 0u) << r.err;
    EXPECT_NE(r.err.find(" size 8192\n"), std::string::npos) << r.err;

    // A map of zeros is well formed: both counts are 0 and the last byte is 0.
    const Output empty = run({write_map(Bytes(kSize, 0))});
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.out, "0 reserved groups\n0 users\n");
}

TEST_F(GroupDump, UserMode)
{
    write_map(build_groupmap(sample()));
    struct Case {
        std::string user;
        int status;
        std::string out;
        std::string err;  // a line expected on standard error
    } cases[] = {
        {"Alice", 0, "User 'Alice' 500 1000\n", "New gid list begins for user Alice = 0x"},
        {"ALICE", 0, "User 'ALICE' 500 1000\n", "gid[0] = 500\tgid[1] = 1000\t\nEnd of Gid List\n"},
        {"bob", 0, "User 'bob'\n", "New gid list begins for user bob"},
        {"carol", 4, "", "User 'carol' not found\n"},
    };
    // The user is found whatever the case of the letters, and the output repeats the spelling of
    // the argument, so ALICE gets the groups stored for Alice.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        const Output r = run({map_, c.user});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err.rfind(mapped_line(), 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
}

// One field broken at a time: the dump prints what comes before the broken
// part, then one bail line on standard error, and still exits with 0.
TEST_F(GroupDump, DumpStopsAtTheFirstLayoutError)
{
    const std::string reserved = "2 reserved groups\n  'orvane-admins': 500\n  'orvane-powerusers': 501\n";
    // The wrapping cases pick values whose 32-bit result looks harmless: 8 x 0x20000000, 16 x
    // 0x10000000 and 4 x 0x40000000 are all 2^32, which wraps to 0, and adding 0xffffffff to noffs
    // gives noffs - 1. A count is printed before its table is checked, so even the absurd counts
    // appear in the expected output.
    struct Case {
        const char* what;
        std::function<void(Bytes&)> patch;
        std::string out;
        std::string bail;  // empty: none
    } cases[] = {
        {"last byte not 0", [](Bytes& m) { m[kSize - 1] = 'x'; }, "2 reserved groups\n",
         "map must end with zero byte, bail\n"},
        {"roffs past the end", [](Bytes& m) { put32(m, 0, kSize + 1); }, "2 reserved groups\n",
         "reserved group table beyond map, bail\n"},
        {"8 x rnum wraps 32 bits", [](Bytes& m) { put32(m, 4, 0x20000000); }, "536870912 reserved groups\n",
         "reserved group table beyond map, bail\n"},
        {"reserved name past the end", [](Bytes& m) { put32(m, reserved_item(1), kSize); },
         "2 reserved groups\n  'orvane-admins': 500\n", "reserved item 1 name beyond map, bail\n"},
        {"uoffs past the end", [](Bytes& m) { put32(m, 8, kSize + 1); }, reserved + "2 users\n",
         "user table beyond map, bail\n"},
        {"16 x unum wraps 32 bits", [](Bytes& m) { put32(m, 12, 0x10000000); }, reserved + "268435456 users\n",
         "user table beyond map, bail\n"},
        {"user name past the end", [](Bytes& m) { put32(m, user_item(1), kSize); },
         reserved + "2 users\n  'Alice': 500 1000\n", "user item 1 name beyond map, bail\n"},
        {"noffs + nlen wraps 32 bits", [](Bytes& m) { put32(m, user_item(0) + 4, 0xffffffff); }, reserved + "2 users\n",
         "user item 0 name beyond map, bail\n"},
        {"group list ends at the last byte",
         [](Bytes& m) { put32(m, user_item(1) + 8, kSize - 4); put32(m, user_item(1) + 12, 1); },
         reserved + "2 users\n  'Alice': 500 1000\n", "group item 1 name beyond map, bail\n"},
        {"goffs + 4 x glen wraps 32 bits", [](Bytes& m) { put32(m, user_item(1) + 12, 0x40000000); },
         reserved + "2 users\n  'Alice': 500 1000\n", "group item 1 name beyond map, bail\n"},
        {"group list ends one byte before the last",
         [](Bytes& m) {
             // One gid at 8187 fills bytes 8187 to 8190 and leaves the zero byte at 8191 alone, so
             // this is the last place where the list is accepted. Starting at 8188 it would cover
             // 8191.
             put32(m, user_item(1) + 8, kSize - 5);
             put32(m, user_item(1) + 12, 1);
             put32(m, kSize - 5, 77);
         },
         reserved + "2 users\n  'Alice': 500 1000\n  'bob': 77\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new map for each case, so that exactly one patch is in effect.
        Bytes map = build_groupmap(sample());
        c.patch(map);
        const Output r = run({write_map(map)});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err.rfind(mapped_line(), 0), 0u) << r.err;
        // Everything after the Mapped line must equal the bail line, so a second message fails the
        // case, and an empty bail means nothing more was written.
        EXPECT_EQ(r.err.substr(r.err.find('\n') + 1), c.bail);
    }
}

// Sharing one pipe, the count comes before the bail line.
TEST_F(GroupDump, BailLineFollowsTheOutputBeforeIt)
{
    Bytes map = build_groupmap(sample());
    map[kSize - 1] = 1;
    const CommandResult r = run_command({GROUPDUMP, write_map(map)});
    EXPECT_EQ(r.exit_code, 0);
    const std::string tail = "2 reserved groups\nmap must end with zero byte, bail\n";
    // Without this stop a shorter output would make the subtraction below wrap around and substr
    // throw.
    ASSERT_GE(r.output.size(), tail.size()) << r.output;
    EXPECT_EQ(r.output.substr(r.output.size() - tail.size()), tail);
}
