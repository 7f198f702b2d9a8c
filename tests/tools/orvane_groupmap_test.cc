// orvane-groupmap run as a program on descriptions an operator might write:
// what it writes must read back through the workers' own reader, and a
// description it refuses names its line and writes nothing.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "map_load.h"
#include "orvane/groupmap.h"
#include "process.h"

using namespace orvane::test;

namespace {

// Runs the orvane-groupmap program on text descriptions inside a scratch directory and checks its
// exit status, its messages and the map file it leaves. After a successful run, groups_of() opens
// the map with the reader functions and asks for one user's groups, so the result is judged by
// what comes back and not by the file's bytes. For refused input, a marker text is put in the
// map's place beforehand and must still be there afterwards.
constexpr const char* kGood =
    "# the sample's shape\n"
    "reserved orvane-admins      7000\n"
    "reserved orvane-powerusers  7001\n"
    "ovadmin    7000\n"
    "ovpower1   7001 7010   # Engineering\n"
    "ovuser\n";

std::vector<uint32_t> groups_of(const std::string& map_path, const char* user)
{
    uint32_t size = 0;
    void* map = orvane_mapfile(map_path.c_str(), &size);
    // The single value 0xFFFFFFFF marks a map that could not be opened, which keeps that failure
    // apart from the empty result for a user without groups.
    if (map == nullptr)
        return {0xFFFFFFFF};
    uint32_t count = 0;
    uint32_t* list = orvane_getgrouplist(map, size, user, &count);
    // A null list becomes an empty range, without adding count to a null pointer. The vector
    // copies the ids, so the list can be freed and the map released before returning.
    std::vector<uint32_t> groups(list, list == nullptr ? list : list + count);
    std::free(list);
    orvane_unmap(map, size);
    return groups;
}

TEST(OrvaneGroupMap, WritesWhatTheWorkersReadBack)
{
    ScratchRoot root;
    root.write("groups.txt", kGood);
    const std::string map = root.at("etc/orvane/groupmap_refresh");
    root.write("etc/orvane/groupmap_refresh", "an older map");
    struct stat before {};
    ASSERT_EQ(stat(map.c_str(), &before), 0);

    const CommandResult r = run_command({ORVANE_GROUPMAP, root.at("groups.txt")});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("wrote 3 users and 2 reserved groups to " + map), std::string::npos) << r.output;
    EXPECT_EQ(groups_of(map, "ovpower1"), (std::vector<uint32_t>{7001, 7010}));
    // The description spells this name in lower case, so the lookup has to ignore case.
    EXPECT_EQ(groups_of(map, "OVADMIN"), (std::vector<uint32_t>{7000}));
    EXPECT_TRUE(groups_of(map, "ovuser").empty());
    struct stat after {};
    ASSERT_EQ(stat(map.c_str(), &after), 0);
    // A new inode number shows that a second file was moved over the old one. Both exist at the
    // same moment, so their numbers cannot coincide, and a reader that has the old file open keeps
    // its complete contents.
    EXPECT_NE(after.st_ino, before.st_ino) << "the map was rewritten in place, not replaced";
    EXPECT_EQ(after.st_mode & 07777, 0644u);
    EXPECT_FALSE(root.exists("etc/orvane/groupmap_refresh.new"));

    // --check writes nothing.
    root.write("other.txt", "reserved orvane-admins 1\nsomeone 1\n");
    const CommandResult checked = run_command({ORVANE_GROUPMAP, "--check", root.at("other.txt")});
    EXPECT_EQ(checked.exit_code, 0) << checked.output;
    // other.txt does not name ovpower1, so getting both groups again proves that the earlier map
    // is still in place.
    EXPECT_EQ(groups_of(map, "ovpower1"), (std::vector<uint32_t>{7001, 7010}));
}

TEST(OrvaneGroupMap, RefusesWhatItCannotWriteAndKeepsTheMapInPlace)
{
    // Status 1 goes with a bad or unreadable description, 2 with wrong usage and 3 with an output
    // that cannot be created. 4294967296 is one more than the largest 32-bit id, and the blank
    // line in the ALICE case shows that empty lines count towards the reported line number.
    struct Case {
        const char* what;
        std::string description;  // empty: no such file
        std::vector<std::string> options;
        int status;
        const char* said;
    } cases[] = {
        {"a group id that is not a number", "reserved orvane-admins 7000\nalice 1 x\n", {}, 1,
         "groups.txt:2: 'x' is not a group id"},
        {"a group id beyond 32 bits", "alice 4294967296\n", {}, 1, "groups.txt:1: '4294967296' is not a group id"},
        {"a negative group id", "alice -1\n", {}, 1, "groups.txt:1: '-1' is not a group id"},
        {"a user named twice, in another case", "alice 1\n\nALICE 2\n", {}, 1, "groups.txt:3: the user ALICE is named twice"},
        {"a reserved group without its id", "reserved orvane-admins\n", {}, 1,
         "groups.txt:1: expected: reserved <group name> <gid>"},
        {"a reserved group named twice", "reserved orvane-admins 1\nreserved ORVANE-ADMINS 2\n", {}, 1,
         "groups.txt:2: the reserved group ORVANE-ADMINS is named twice"},
        {"no description", "", {}, 1, "groups.txt: cannot read"},
        {"an output folder that does not exist", kGood, {"--output", "/nonexistent/groupmap"}, 3, "cannot create"},
        {"no argument", kGood, {"--output"}, 2, "usage: orvane-groupmap"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchRoot root;
        root.write("etc/orvane/groupmap_refresh", "the map in force");
        if (!c.description.empty())
            root.write("groups.txt", c.description);
        std::vector<std::string> argv{ORVANE_GROUPMAP};
        // Options go in front of the description's path. With a bare --output, groups.txt is
        // therefore taken as the output name and no description remains, which brings up the usage
        // text.
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.push_back(root.at("groups.txt"));
        const CommandResult r = run_command(argv);
        EXPECT_EQ(r.exit_code, c.status) << r.output;
        EXPECT_NE(r.output.find(c.said), std::string::npos) << r.output;
        std::ifstream in(root.at("etc/orvane/groupmap_refresh"));
        std::string kept;
        std::getline(in, kept);
        EXPECT_EQ(kept, "the map in force");
    }
}

TEST(OrvaneGroupMap, WarnsWhenARoleHasNoGroup)
{
    ScratchRoot root;
    root.write("groups.txt", "reserved orvane-admins 7000\nalice 7000\n");
    const CommandResult r = run_command({ORVANE_GROUPMAP, "--output", root.at("map"), root.at("groups.txt")});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    // The missing reserved group is reported but leaves the exit status at 0, so a caller has to
    // read the output to notice it.
    EXPECT_NE(r.output.find("names no \"reserved orvane-powerusers\""), std::string::npos) << r.output;
}

}  // namespace
