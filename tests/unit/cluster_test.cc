// What the cluster tool reads from CTDB and from its nodes, and what it
// hands to the shell of another node or to CTDB's database.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cluster/ctdb.h"
#include "cluster/publish.h"
#include "cluster/settings.h"

using namespace orvane::cluster;

TEST(ClusterStatus, NodeFlagsGiveWhoIsConnectedAndHealthy)
{
    // Nodes 2 and 3 both set Inactive, but only node 2 also sets Disconnected. So the connected
    // value has to come from the Disconnected column: a parser that used Inactive would wrongly
    // cut off the stopped node 3.
    const std::string table =
        "|Node|IP|Disconnected|Unknown|Banned|Disabled|Unhealthy|Stopped|Inactive|PartiallyOnline|ThisNode|\n"
        "|0|10.254.29.1|0|0|0|0|0|0|0|0|Y|\n"
        "|1|10.254.29.2|0|0|0|0|1|0|0|0|N|\n"
        "|2|10.254.29.3|1|0|0|0|0|0|1|0|N|\n"
        "|3|10.254.29.4|0|0|0|0|0|1|1|0|N|\n";
    const auto nodes = parse_status(table);
    ASSERT_TRUE(nodes) << nodes.error().text;
    struct Want {
        unsigned pnn;
        const char* address;
        bool connected, healthy, this_node;
    } want[] = {
        {0, "10.254.29.1", true, true, true},
        {1, "10.254.29.2", true, false, false},   // unhealthy: still reached, so it gets the map
        {2, "10.254.29.3", false, false, false},  // down
        {3, "10.254.29.4", true, false, false},   // stopped
    };
    // The loop below indexes the parsed nodes by the length of want, so a shorter result has to
    // stop the test here.
    ASSERT_EQ(nodes->size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ((*nodes)[i].pnn, want[i].pnn);
        EXPECT_EQ((*nodes)[i].address, want[i].address);
        EXPECT_EQ((*nodes)[i].connected, want[i].connected);
        EXPECT_EQ((*nodes)[i].healthy, want[i].healthy);
        EXPECT_EQ((*nodes)[i].this_node, want[i].this_node);
    }

    // Four kinds of refused input: nothing at all, a line that is no table, a header lacking the
    // flag columns, and a complete header above a row whose node number is not a number.
    for (const char* bad : {"", "Number of nodes:3\n", "|Node|IP|\n|0|x|\n",
                            "|Node|IP|Disconnected|Unknown|Banned|Disabled|Unhealthy|Stopped|Inactive|PartiallyOnline|"
                            "ThisNode|\n|x|1.2.3.4|0|0|0|0|0|0|0|0|Y|\n"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_status(bad));
    }
}

TEST(ClusterText, WhatGoesToTheDatabaseAndToAnotherNodesShell)
{
    struct Case {
        const char* text;
        // Storing and quoting are separate checks with different answers. "it's" may be stored but
        // not quoted, while "0x41" and the text with double quotes may be quoted but not stored.
        bool storable;
        // An empty string here means that shell_quoted refuses the text, as it does for a single
        // quote, which would end the quoting early, and for a newline. The empty text itself gives
        // two quote characters, so a refusal can be told from a quoted empty argument.
        const char* quoted;
    } cases[] = {
        {"/cluster/.orvane/maps/43", true, "'/cluster/.orvane/maps/43'"},
        {"acme map", true, "'acme map'"},
        {"with \"quotes\"", false, "'with \"quotes\"'"},
        {"it's", true, ""},
        {"line\nbreak", false, ""},
        {"0x41", false, "'0x41'"},  // the ctdb tool would read it as hexadecimal
        {"caf\xc3\xa9", false, "'caf\xc3\xa9'"},
        {"", false, "''"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(storable(c.text), c.storable);
        EXPECT_EQ(shell_quoted(c.text), c.quoted);
    }
}

TEST(ClusterText, TheMomentACommitSwitched)
{
    struct Case {
        const char* output;
        // Seconds and the six-digit fraction joined as one count of microseconds:
        // 1797511826.012345 gives 1797511826 * 1000000 + 12345. The number is the one after the
        // generation, not the event time that opens the line, and a map named "a at b" must not
        // mislead the search for it. -1 means that the output reports no commit.
        long long micros;
    } cases[] = {
        {"orvane-load: asked the sweeper daemon to commit generation 43\n"
         "  1797511826,Thu Dec 17 12:50:26 2026,1,Committed permission map \"acme\" generation 43 at "
         "1797511826.012345,0\norvane-load: in force: map \"acme\", generation 43\n",
         1797511826012345LL},
        {"Committed permission map \"a at b\" generation 1 at 5.000001,0", 5000001},
        {"  1797511826,Thu Dec 17 12:50:26 2026,3,No prepared permission map of generation 7 to commit", -1},
        {"", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        EXPECT_EQ(switched_at(c.output), c.micros);
    }
}

TEST(ClusterSettings, TheMapFolderAndTheDatabase)
{
    // The process id in the name keeps test processes that run at the same time out of each
    // other's folder.
    const auto dir = std::filesystem::temp_directory_path() / ("cluster-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = dir / "cluster.conf";
    struct Case {
        const char* what;
        const char* text;  // null: no file
        const char* folder;
        const char* database;
        // A fragment to look for in the error text. An empty string marks a case that must be read
        // successfully, in which folder and database are compared instead.
        const char* error;
    } cases[] = {
        {"both", "[CLUSTER]\nmap folder = /cluster/maps/\ndatabase = acme.tdb\n", "/cluster/maps", "acme.tdb", ""},
        {"the default database", "[CLUSTER]\nmap folder = /cluster/maps\n", "/cluster/maps", "orvane_cluster.tdb", ""},
        {"no file", nullptr, "", "", "is not set up as a node of a cluster"},
        {"no folder", "[CLUSTER]\ndatabase = acme.tdb\n", "", "", "names no \"CLUSTER:map folder\""},
        {"a relative folder", "[CLUSTER]\nmap folder = maps\n", "", "", "must be an absolute path"},
        {"a quote in the folder", "[CLUSTER]\nmap folder = /clu'ster\n", "", "", "must be an absolute path"},
        {"a database path", "[CLUSTER]\nmap folder = /m\ndatabase = /var/x.tdb\n", "", "", "must be a name ending"},
        {"a database without .tdb", "[CLUSTER]\nmap folder = /m\ndatabase = acme\n", "", "", "must be a name ending"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The previous case's file has to go first, or the case without a file would read old
        // settings. The temporary stream below closes at the end of its statement, so the text is
        // on disk before read_settings opens it.
        std::filesystem::remove(path);
        if (c.text != nullptr)
            std::ofstream(path) << c.text;
        const auto s = read_settings(path);
        if (*c.error == '\0') {
            ASSERT_TRUE(s) << s.error().text;
            // The first case is written with a trailing slash and expected without it, so
            // "/cluster/maps/" and "/cluster/maps" name the same folder to the rest of the tool.
            EXPECT_EQ(s->map_folder, c.folder);
            EXPECT_EQ(s->database, c.database);
        } else {
            ASSERT_FALSE(s);
            EXPECT_NE(s.error().text.find(c.error), std::string::npos) << s.error().text;
        }
    }
    std::filesystem::remove_all(dir);
}

// The cluster's map is one record: a generation and a name that belong to
// the same publication.
TEST(ClusterMapRecord, ReadsWhatWasStoredAndRefusesTheRest)
{
    // 4294967295 is the largest generation that fits 32 bits. The names with spaces show that only
    // the first space separates the generation from the name.
    for (const ClusterMap& map : {ClusterMap{0, "a"}, ClusterMap{43, "acme map"}, ClusterMap{4294967295u, "x y z"}}) {
        const auto back = parse_map_record(map_record(map));
        // The result has two layers: the outer one tells whether the record could be parsed, the
        // inner one whether it holds a map.
        ASSERT_TRUE(back && *back) << map_record(map);
        EXPECT_EQ((*back)->generation, map.generation);
        EXPECT_EQ((*back)->name, map.name);
    }
    // An empty record means that no map has been published. That is a successful parse with
    // nothing inside, not an error.
    const auto none = parse_map_record("");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    // Refused are a missing or empty name, a generation that is not a plain number, a leading
    // space, a sign, and values above 32 bits. 4294967296 is one more than the largest accepted
    // generation.
    for (const char* bad : {"43", "43 ", "x acme", " 43 acme", "4294967296 acme", "-1 acme", "99999999999 a"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_map_record(bad));
    }
}
