// Loading permission maps from the JSON pair and from the map file, through
// real files in a scratch installation root.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "acl_support.h"
#include "log_capture.h"
#include "common/fixed_paths.h"
#include "map_load.h"
#include "orvane/perm_log.h"
#include "permmap/image.h"

using namespace orvane::test;
namespace fs = std::filesystem;

namespace {

// A folder object; `children` is the text of the folder objects that follow
// the count object, `count` what the count object announces.
std::string folder(const std::string& name, const std::string& users = "", const std::string& groups = "",
                   const std::vector<std::string>& children = {})
{
    // The two counts in the ACL are written as 0 even when `users` or `groups` has entries, which
    // works because the loader ignores them (a case of TreesAndAcls holds it to that). The child
    // count is real: it announces how many folders follow. Names and entries are pasted in
    // unescaped, so a quote or a backslash in them would break the JSON.
    std::string out = "{\"DIR\": \"" + name + "\", \"ACL\": [{\"NUMUSERS\": 0}, {\"NUMGROUPS\": 0}, {\"USERS\": {" +
                      users + "}}, {\"GROUPS\": {" + groups + "}}], \"CHILDREN\": [{\"NUMCHILDREN\": " +
                      std::to_string(children.size()) + "}";
    // The count object already stands first in the array, so each child brings its own leading
    // comma and an empty list still leaves valid JSON.
    for (const std::string& c : children)
        out += ", " + c;
    return out + "]}";
}

// The top array has the shape of a CHILDREN array: a count object, then that many folders, here
// just the root.
std::string document(const std::string& root) { return "[{\"NUMCHILDREN\": 1}, " + root + "]"; }

// One root folder without ACL entries or children, 143 bytes long. Tests cut this text at set
// places and hold announced counts against its length, so changing the text folder() writes
// changes what those cases exercise.
const std::string kMinimal = document(folder("/"));

class MapLoad : public testing::Test {
protected:
    // gtest builds a new fixture for each test, so no test sees another's files. Loops that check
    // for absent files make a ScratchRoot per case instead, since a file left by one case would
    // decide the next.
    ScratchRoot root;
};

}  // namespace

TEST_F(MapLoad, SizeFileGivesTheImageLayout)
{
    // The size file announces 2 folders, 3 ACL entries and 10 name bytes. The data has no ACL
    // entries, so this pair could not make a map; only the sizing step and the header it lays out
    // are checked.
    LoadResult r = load_json(root, size_json(2, 3, 10), document(folder("/", "", "", {folder("Shared")})));
    ASSERT_EQ(r.sizing, SHM_MEMBE_OK);
    // A folder costs 60 bytes over the four sections and an ACL entry 12, so 176 for the header +
    // 2 x 60 + 3 x 12 + 10 name bytes = 342.
    EXPECT_EQ(r.memsize, 342u);
    const orvane_be_header_t& h = r.header();
    // Each section starts where the one before it ends: folders at 176, names at 176 + 2 x 24 =
    // 224, ACLs at 224 + 2 x 12 + 10 = 258, lists at 258 + 2 x 8 + 3 x 12 = 310. The lists take 2
    // x 16 bytes, which ends the image at 342.
    EXPECT_EQ(h.fselem_offset, 176u);
    EXPECT_EQ(h.nameelem_offset, 224u);
    EXPECT_EQ(h.acl_offset, 258u);
    EXPECT_EQ(h.list_offset, 310u);
    EXPECT_STREQ(h.mapname, "testmap");
    EXPECT_EQ(h.generationnum, 7u);
    EXPECT_EQ(h.timestamp, 1700000000);
    EXPECT_EQ(h.total_fselems, 2u);
    EXPECT_EQ(h.total_aces, 3u);
}

TEST_F(MapLoad, SizeFileFields)
{
    struct Case {
        const char* what;
        std::string size_file;
        std::function<void(const memsummary_t&)> check;
    } cases[] = {
        {"a 31-byte map name", R"({"MAPNAME": "abcdefghijabcdefghijabcdefghijX"})",
         [](const memsummary_t& s) { EXPECT_STREQ(s.mapname, "abcdefghijabcdefghijabcdefghijX"); }},
        {"a 36-byte version fills its field",
         R"({"VERSION": "0123456789abcdef0123456789abcdef0123"})",
         [](const memsummary_t& s) {
             // All 36 bytes are text, with no room for a terminating zero, so the length is given;
             // read as a C string it would run on past the field.
             EXPECT_EQ(std::string(s.version, 36), "0123456789abcdef0123456789abcdef0123");
         }},
        {"fractions and exponents", R"({"TOTALACES": 3.9, "TOTALFSELEMS": 2e3, "GENERATIONNUM": 1e5})",
         [](const memsummary_t& s) {
             // These numbers count only up to the first character that is not a digit: 3.9 gives
             // 3, 2e3 gives 2 and not 2000, 1e5 gives 1.
             EXPECT_EQ(s.total_aces, 3u);
             EXPECT_EQ(s.total_fselems, 2u);
             EXPECT_EQ(s.generationnum, 1u);
             // The size file leaves out TOTALNAMELEN, which then counts as 0: 176 + 120 + 36 =
             // 332.
             EXPECT_EQ(s.memsize, 176u + 60u * 2u + 12u * 3u);
         }},
        {"a repeated key overwrites", R"({"TOTALACES": 3, "TOTALACES": 5 /* comment */})",
         [](const memsummary_t& s) { EXPECT_EQ(s.total_aces, 5u); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        root.write("import/size.json", c.size_file);
        // Sizing wants the data file as well, although only the size file is under test: without
        // it the call ends in SHM_MEMBE_ERR_NOPERM_FILE.
        root.write("import/data.json", kMinimal);
        LogCapture capture(0);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        memsummary_t* sum = nullptr;
        EXPECT_EQ(get_permbe_shmsize(root.at("import/size.json").c_str(), root.at("import/data.json").c_str(), &sum),
                  SHM_MEMBE_OK);
        // gtest allows one capture of a stream at a time, so both end here, before an assertion
        // can leave the test and before the next case starts its own.
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        ASSERT_NE(sum, nullptr);
        c.check(*sum);
        EXPECT_EQ(sum->sth.totalelems, 0u);
        // The summary was allocated by the sizing call and belongs to the caller, who frees it.
        free_mem_summary(sum);
    }
}

// A size file that does not parse to its end, or whose counts no data file
// of this size could fill, sizes nothing: the load stops before anything is
// reserved, says why in the permission log, and keeps both files.
TEST_F(MapLoad, SizeFilesThatSizeNothing)
{
    const std::string data = kMinimal;  // about 150 bytes
    // The two 4 GiB cases fail on the total: 4000000000 folders x 60 bytes are 240 GB, and -1 as
    // an unsigned 32-bit count is 4294967295. A total kept in 32 bits could wrap to a small size
    // and pass. The last three cases each raise one count far beyond what 143 bytes of data can
    // hold and keep the other two small, so each limit is tested alone.
    struct Case {
        const char* what;
        std::string size_file;
        const char* reason;
    } cases[] = {
        {"a 32-byte map name", R"({"TOTALFSELEMS": 4, "MAPNAME": "abcdefghijabcdefghijabcdefghijXY"})", "does not parse"},
        {"a 37-byte version", R"({"VERSION": "0123456789abcdef0123456789abcdef01234"})", "does not parse"},
        {"an unknown key", R"({"TOTALFSELEMS": 2, "COLOUR": "red", "TOTALACES": 3})", "does not parse"},
        {"a value of another kind", R"({"TOTALFSELEMS": 2, "TOTALACES": [1], "TOTALNAMELEN": 5})", "does not parse"},
        {"a nested object", R"({"TOTALFSELEMS": 2, "MAPNAME": {"x": 1}})", "does not parse"},
        {"garbage", "\x01\xff garbage", "does not parse"},
        {"an empty file", "", "does not parse"},
        {"a truncated file", R"({"TOTALFSELEMS": 2, "TOTALA)", "does not parse"},
        {"counts past 4 GiB", R"({"TOTALFSELEMS": 4000000000, "TOTALACES": 3000000000, "TOTALNAMELEN": 2})",
         "larger than 4 GiB"},
        {"a count that wraps", R"({"TOTALFSELEMS": -1})", "larger than 4 GiB"},
        {"more folders than the data can hold", R"({"TOTALFSELEMS": 1000, "TOTALACES": 1, "TOTALNAMELEN": 2})",
         "than the data file of"},
        {"more ACL entries than the data can hold", R"({"TOTALFSELEMS": 1, "TOTALACES": 1000, "TOTALNAMELEN": 2})",
         "than the data file of"},
        {"more name bytes than the data can hold", R"({"TOTALFSELEMS": 1, "TOTALACES": 1, "TOTALNAMELEN": 100000})",
         "than the data file of"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchRoot scratch;
        LogCapture capture(0);
        LoadResult r = load_json(scratch, c.size_file, data);
        EXPECT_EQ(r.sizing, SHM_MEMBE_ERR_MAP_CORRUPTION);
        EXPECT_TRUE(capture.contains(c.reason)) << c.reason;
        const std::vector<std::string> log = scratch.perm_log_lines();
        ASSERT_FALSE(log.empty());
        // The reason has to be the last record, so a line logged after it would fail this check.
        // Failures in the building step end differently, with a closing "Failed processing
        // permission map" record.
        EXPECT_NE(log.back().find("Permission size file"), std::string::npos) << log.back();
        EXPECT_NE(log.back().find(c.reason), std::string::npos) << log.back();
        EXPECT_TRUE(scratch.exists("import/size.json"));
        EXPECT_TRUE(scratch.exists("import/data.json"));
        EXPECT_FALSE(scratch.exists("etc/orvane/.permbe_map"));
    }
}

TEST_F(MapLoad, SizingErrors)
{
    LogCapture capture(0);
    memsummary_t* sum = nullptr;
    root.write("import/data.json", kMinimal);
    root.write("import/size.json", size_json(1, 0, 2));

    // JSON mode needs both paths and map-file mode needs both to be null; one without the other is
    // neither.
    EXPECT_EQ(get_permbe_shmsize(root.at("import/size.json").c_str(), nullptr, &sum), SHM_MEMBE_ERR_BADARGS);
    EXPECT_EQ(get_permbe_shmsize(root.at("import/none.json").c_str(), root.at("import/data.json").c_str(), &sum),
              SHM_MEMBE_ERR_NOPERM_SIZE_FILE);
    EXPECT_EQ(get_permbe_shmsize(root.at("import/size.json").c_str(), root.at("import/none.json").c_str(), &sum),
              SHM_MEMBE_ERR_NOPERM_FILE);
    // Only regular files are read, never through a link.
    fs::create_directories(root.at("import/dir.json"));
    // The link points to a good size file, so a loader that followed it would succeed and fail
    // this test.
    fs::create_symlink(root.at("import/size.json"), root.at("import/link.json"));
    // Nothing ever writes to this FIFO, so a loader that opened it with a plain blocking open
    // would hang here instead of returning an error.
    mkfifo(root.at("import/fifo.json").c_str(), 0600);
    for (const char* special : {"import/dir.json", "import/link.json", "import/fifo.json"})
        EXPECT_EQ(get_permbe_shmsize(root.at(special).c_str(), root.at("import/data.json").c_str(), &sum),
                  SHM_MEMBE_ERR_BADARGS)
            << special;
    // None of the failed calls left a summary behind, so there is nothing to free.
    EXPECT_EQ(sum, nullptr);

    // Map-file mode without a map file.
    memsummary_t* held = nullptr;
    // Here the summary is made before the call, unlike in JSON mode, where the call starts from a
    // null pointer. It stays the caller's to free when sizing fails.
    init_mem_summary(&held);
    EXPECT_EQ(get_permbe_shmsize(nullptr, nullptr, &held), SHM_MEMBE_ERR_NOCACHE_FILE);
    free_mem_summary(held);

    const auto lines = root.perm_log_lines();
    // A record reads seconds,ctime,severity,text,index. The search starts at the comma before the
    // severity, because the time in front differs from run to run.
    auto logged = [&](const std::string& text, int sev, int index) {
        for (const std::string& l : lines)
            if (l.find("," + std::to_string(sev) + "," + text + "," + std::to_string(index)) != std::string::npos)
                return true;
        return false;
    };
    EXPECT_TRUE(logged("perm be JSON files are not given", SWEEPER_LOGSEV_FATAL, MISSING_JSON_FILES));
    EXPECT_TRUE(logged("Missing JSON size file", SWEEPER_LOGSEV_FATAL, MISSING_JSON_FILES));
    EXPECT_TRUE(logged("Missing JSON data file", SWEEPER_LOGSEV_FATAL, MISSING_JSON_FILES));
    EXPECT_TRUE(logged("Perm map location does not exist " + root.map_file(), SWEEPER_LOGSEV_FATAL, CONFIG_FILE_ERROR));

    // A zeroed summary has no image memory (membuf is null), which is refused just as a null
    // summary is.
    memsummary_t no_image{};
    EXPECT_EQ(init_shmbe(&no_image), SHM_MEMBE_ERR_BADARGS);
    EXPECT_EQ(init_shmbe(nullptr), SHM_MEMBE_ERR_BADARGS);
}

TEST_F(MapLoad, MinimalDocument)
{
    LoadResult r = load_json(root, size_json(1, 0, 2), kMinimal);
    ASSERT_EQ(r.result, SHM_MEMBE_OK) << r.err;
    const orvane_be_header_t& h = r.header();
    // The next_free values count from the start of their section. The one folder takes 24 bytes;
    // its name 12 + 2, for "/" and its terminating zero; its ACL 8, having no entries; the lists
    // 16, for the document's count list and the root's own empty one.
    EXPECT_EQ(h.next_free_fselem, 24u);
    EXPECT_EQ(h.next_free_nameelem, 14u);
    EXPECT_EQ(h.next_free_acl, 8u);
    EXPECT_EQ(h.next_free_list, 16u);
    orvane::permmap::ImageView view(r.data());
    ASSERT_NE(view.folder(0), nullptr);
    EXPECT_EQ(view.folder(0)->flags, 3u);
    EXPECT_EQ(view.folder(0)->parent_offset, FSELEM_ROOT_OFFSET2);
    // tree_text writes a folder as name{ACL}[children] and leaves the brackets out when the folder
    // has an empty child list.
    EXPECT_EQ(tree_text(r.data()), "/{}");
    EXPECT_TRUE(r.err.empty()) << r.err;
}

TEST_F(MapLoad, TreesAndAcls)
{
    struct Case {
        const char* what;
        std::string data;
        uint32_t folders, aces;  // what the size file announces: exactly what the data holds
        // The expected text shows an ACL from its last entry to its first: users 1001 and 1002
        // followed by groups 50 and 60 come out as g60, g50, u1002, u1001. Users still come before
        // groups in the data.
        std::string tree;
    } cases[] = {
        {"folders are numbered depth first",
         document(folder("/", "", "", {folder("A", "", "", {folder("A1")}), folder("B")})), 4, 0,
         "/{}[A{}[A1{}],B{}]"},
        {"users then groups in file order; every defined mask bit",
         document(folder("/", R"("1001": 7, "1002": 31)", R"("50": 1, "60": 3)")), 1, 4,
         "/{g60:3,g50:1,u1002:31,u1001:7}"},
        {"duplicate user keys are separate entries", document(folder("/", R"("1001": 7, "1001": 1)")), 1, 2,
         "/{u1001:1,u1001:7}"},
        {"the largest id", document(folder("/", R"("4294967295": 8)")), 1, 1, "/{u4294967295:8}"},
        {"the announced user and group counts are ignored",
         R"([{"NUMCHILDREN": 1}, {"DIR": "/", "ACL": [{"NUMUSERS": 99}, {"NUMGROUPS": 42}, {"USERS": {"7": 1}}, {"GROUPS": {}}], "CHILDREN": [{"NUMCHILDREN": 0}]}])",
         1, 1, "/{u7:1}"},
        {"members in any order",
         R"([{"NUMCHILDREN": 1}, {"CHILDREN": [{"NUMCHILDREN": 1}, {"ACL": [{"NUMUSERS": 0}, {"NUMGROUPS": 0}, {"USERS": {}}, {"GROUPS": {"9": 8}}], "CHILDREN": [{"NUMCHILDREN": 0}], "DIR": "Shared"}], "ACL": [{"NUMUSERS": 0}, {"NUMGROUPS": 0}, {"USERS": {"1": 1}}, {"GROUPS": {}}], "DIR": "/"}])",
         2, 2, "/{u1:1}[Shared{g9:8}]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchRoot scratch;
        // The 32 name bytes are just room, more than these names use. Unlike folders and ACL
        // entries, name bytes may be announced in excess without the pair being refused.
        LoadResult r = load_json(scratch, size_json(c.folders, c.aces, 32), c.data);
        ASSERT_EQ(r.result, SHM_MEMBE_OK);
        EXPECT_EQ(tree_text(r.data()), c.tree);
        EXPECT_TRUE(r.err.empty()) << r.err;
    }
}

// A pair whose size file does not describe its data file, or whose ids and
// masks are not what the format defines, makes no map and says why in the
// permission log: an id that is not a number would read as 0 (root), a
// mask's unknown bits would mean nothing, and counts that disagree mean the
// pair is not what its producer sent.
TEST_F(MapLoad, PairsThatDoNotAddUpAreRefused)
{
    const std::string two_users = document(folder("/", R"("1001": 7, "1002": 1)"));
    // The bad masks sit close to good ones. 32 is 0x20, the first bit beyond 0x1f. 65543 is 65536
    // + 7, so a loader that cut the mask to 16 bits would see an ordinary 7. 3.9 is refused here,
    // although the size file's counts accept such a number and drop the fraction. Likewise
    // 4294967296 is one more than the largest id that TreesAndAcls loads.
    struct Case {
        const char* what;
        std::string data;
        uint32_t folders, aces;
        const char* reason;
    } cases[] = {
        {"more ACL entries announced than present", two_users, 1, 3,
         "the data file holds 1 folders and 2 ACL entries, its size file announced 1 and 3"},
        {"more folders announced than present", two_users, 2, 2,
         "the data file holds 1 folders and 2 ACL entries, its size file announced 2 and 2"},
        {"a user id that is not a number", document(folder("/", R"("abc": 7)")), 1, 1,
         "user id \"abc\" is not a number of 32 bits"},
        {"a group id with a sign", document(folder("/", "", R"("-5": 1)")), 1, 1,
         "group id \"-5\" is not a number of 32 bits"},
        {"an id beyond 32 bits", document(folder("/", R"("4294967296": 1)")), 1, 1,
         "user id \"4294967296\" is not a number of 32 bits"},
        {"a mask beyond the defined bits", document(folder("/", R"("1001": 32)")), 1, 1,
         "mask \"32\" of user 1001 has bits beyond 0x1f"},
        {"a mask kept to 16 bits before", document(folder("/", R"("1001": 65543)")), 1, 1,
         "mask \"65543\" of user 1001 has bits beyond 0x1f"},
        {"a mask with a fraction", document(folder("/", R"("1001": 3.9)")), 1, 1, "mask \"3.9\" of user 1001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchRoot scratch;
        LogCapture capture(0);
        LoadResult r = load_json(scratch, size_json(c.folders, c.aces, 32), c.data);
        EXPECT_EQ(r.result, SHM_MEMBE_ERR_MAP_CORRUPTION);
        const std::vector<std::string> log = scratch.perm_log_lines();
        // The reason is the last record but one, and the general failure line closes the log. With
        // fewer than two records the index size() - 2 would wrap around, so this check must stop
        // the test.
        ASSERT_GE(log.size(), 2u);
        EXPECT_NE(log[log.size() - 2].find("does not make a map"), std::string::npos) << log[log.size() - 2];
        EXPECT_NE(log[log.size() - 2].find(c.reason), std::string::npos) << log[log.size() - 2];
        EXPECT_FALSE(scratch.exists("etc/orvane/.permbe_map"));
    }
}

TEST_F(MapLoad, MemberOrderChangesOnlyPositions)
{
    LoadResult in_order = load_json(root, size_json(2, 2, 9), document(folder("/", R"("1": 1)", "", {folder("Shared", "", R"("9": 8)")})));
    ScratchRoot other;
    LoadResult reversed = load_json(
        other, size_json(2, 2, 9),
        R"([{"NUMCHILDREN": 1}, {"CHILDREN": [{"NUMCHILDREN": 1}, {"CHILDREN": [{"NUMCHILDREN": 0}], "ACL": [{"NUMUSERS": 0}, {"NUMGROUPS": 0}, {"USERS": {}}, {"GROUPS": {"9": 8}}], "DIR": "Shared"}], "ACL": [{"NUMUSERS": 0}, {"NUMGROUPS": 0}, {"USERS": {"1": 1}}, {"GROUPS": {}}], "DIR": "/"}])");
    // tree_text follows the offsets, so it gives the same tree for both. The images differ because
    // elements are placed as the parser meets them: in the second document "Shared" is read before
    // the root's own DIR.
    EXPECT_EQ(tree_text(in_order.data()), tree_text(reversed.data()));
    EXPECT_NE(in_order.image, reversed.image);
}

// Documents that leave the grammar stop the parse. What was built before
// stays in the image, never outside it, and makes no map: nothing is
// persisted, the load fails and says why, and the files are consumed.
TEST_F(MapLoad, GrammarDeparturesStopTheParse)
{
    struct Case {
        const char* what;
        std::string data;
        // Parts never built show as <bad ...>. "[]" marks a folder whose child list was never
        // recorded, while no brackets at all means that a count of 0 was recorded, as in the case
        // of the array announced empty. In the last case the child whose name is refused shows as
        // "/", the only name the image holds.
        std::string tree;  // what was built before the stop
        // Null where the case checks just the general message and not the parser's own.
        const char* logged = nullptr;
    } cases[] = {
        {"the key Dir", R"([{"NUMCHILDREN": 1}, {"Dir": "/"}])", "<bad name>{<bad acl>}[]",
         "Invalid state Dir state 27 curst 1"},
        {"an empty name", R"([{"NUMCHILDREN": 1}, {"DIR": ""}])", "<bad name>{<bad acl>}[]"},
        {"a second name", R"([{"NUMCHILDREN": 1}, {"DIR": "/", "DIR": "again"}])", "/{<bad acl>}[]",
         "Second DIR"},
        {"an ACL of three objects",
         R"([{"NUMCHILDREN": 1}, {"DIR": "/", "ACL": [{"NUMUSERS": 0}, {"NUMGROUPS": 0}, {"USERS": {}}]}])",
         "/{<bad acl>}[]"},
        {"an empty CHILDREN array", R"([{"NUMCHILDREN": 1}, {"DIR": "/", "CHILDREN": []}])", "/{<bad acl>}[]"},
        {"a member in an array announced empty",
         R"([{"NUMCHILDREN": 1}, {"DIR": "/", "CHILDREN": [{"NUMCHILDREN": 0}, {"DIR": "x"}]}])", "/{<bad acl>}"},
        {"a name that is a number", R"([{"NUMCHILDREN": 1}, {"DIR": 5}])", "<bad name>{<bad acl>}[]"},
        {"a count that is text", R"([{"NUMCHILDREN": "1"}])", "<bad name>{<bad acl>}[<bad list>]"},
        {"a mask that is null",
         R"([{"NUMCHILDREN": 1}, {"DIR": "/", "ACL": [{"NUMUSERS": 0}, {"NUMGROUPS": 0}, {"USERS": {"1": null, "2": 1}}, {"GROUPS": {}}]}])",
         "/{<bad acl>}[]"},
        {"an object at the top", R"({"NUMCHILDREN": 1})", "<bad folder 0>"},
        {"a number at the top", "5", "<bad folder 0>"},
        {"nested arrays", "[[1]]", "<bad name>{<bad acl>}[<bad list>]"},
        {"a truncated document", kMinimal.substr(0, kMinimal.size() / 2), "/{<bad acl>}[]"},
        {"a syntax error half way", kMinimal.substr(0, 60) + "}}}}garbage", "/{<bad acl>}[]"},
        {"trailing garbage", kMinimal + " [1]", "/{}"},
        {"an empty document", "", "<bad folder 0>"},
        {"a document without its root object", R"([{"NUMCHILDREN": 1}])", "<bad name>{<bad acl>}[]"},
        {"more children than announced",
         R"([{"NUMCHILDREN": 1}, {"DIR": "/", "CHILDREN": [{"NUMCHILDREN": 1}, {"DIR": "a"}, {"DIR": "b"}]}])",
         "/{<bad acl>}[a{<bad acl>}[]]", "Cannot add folder"},
        {"a name longer than a folder name can be",
         R"([{"NUMCHILDREN": 1}, {"DIR": "/", "CHILDREN": [{"NUMCHILDREN": 1}, {"DIR": ")" + std::string(256, 'n') +
             R"("}]}])",
         "/{<bad acl>}[/{<bad acl>}[]]", "longer than a folder name can be"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchRoot scratch;
        LogCapture capture(0);
        // Room for what the longest case builds, within what each document
        // could hold.
        const auto bytes = static_cast<uint32_t>(c.data.size());
        // Sizing must pass, or the parser would never see the document, so the counts shrink with
        // its length: the 5 bytes of [[1]] announce 2 folders, 1 ACL entry and 5 name bytes. The
        // document with the 256-byte name is over 300 bytes long and so gets 300 name bytes. Its
        // two names would need 259, so that name is refused for its length and not for lack of
        // room.
        LoadResult r = load_json(scratch, size_json(std::min(4u, bytes / 3 + 1), std::min(4u, bytes / 5),
                                                    std::min(300u, bytes)),
                                 c.data);
        ASSERT_EQ(r.sizing, SHM_MEMBE_OK);
        EXPECT_EQ(r.result, SHM_MEMBE_ERR_MAP_CORRUPTION);
        // The image stays readable in the test's memory after a failed load, which is how the
        // partly built tree can be compared.
        EXPECT_EQ(tree_text(r.data()), c.tree);
        if (c.logged != nullptr) {
            EXPECT_TRUE(capture.contains(c.logged)) << c.logged;
        }
        EXPECT_TRUE(capture.contains("does not make a map"));
        const std::vector<std::string> log = scratch.perm_log_lines();
        ASSERT_GE(log.size(), 2u);
        EXPECT_NE(log[log.size() - 2].find("does not make a map (nothing persisted or published)"), std::string::npos)
            << log[log.size() - 2];
        EXPECT_NE(log.back().find("Failed processing permission map"), std::string::npos);
        // A failed parse consumes the pair, whereas a failed sizing keeps both files (see
        // SizeFilesThatSizeNothing).
        EXPECT_FALSE(scratch.exists("import/size.json"));
        EXPECT_FALSE(scratch.exists("import/data.json"));
        EXPECT_FALSE(scratch.exists("etc/orvane/.permbe_map"));
    }
}

// A size file whose counts are too small for the data: the build stops at
// the first element that does not fit, never writes past a section, and
// makes no map.
TEST_F(MapLoad, CountsTooSmallForTheData)
{
    // The data needs 3 folders, 3 ACL entries and 17 name bytes: "/", "Shared" and "Private" take
    // 2 + 7 + 8 with their terminating zeros.
    const std::string data = document(folder("/", R"("1": 1, "2": 3)", "", {folder("Shared", R"("3": 7)"), folder("Private")}));
    struct Case {
        const char* what;
        // Each of the first three cases is short in one section only. With 10 name bytes, "/" and
        // "Shared" fit (9 bytes) and "Private" does not. With no room at all the image is the bare
        // header of 176 bytes.
        uint32_t folders, aces, names;
    } cases[] = {
        {"too few folders", 2, 3, 18},
        {"too few ACL entries", 3, 2, 18},
        {"too few name bytes", 3, 3, 10},
        {"no room at all", 0, 0, 0},
    };
    ScratchRoot full_root;
    // A first load with sufficient counts proves the document itself good, so the failures below
    // come from the counts alone.
    LoadResult full = load_json(full_root, size_json(3, 3, 18), data);
    ASSERT_EQ(full.result, SHM_MEMBE_OK);
    ASSERT_TRUE(full.err.empty()) << full.err;
    EXPECT_EQ(tree_text(full.data()), "/{u2:3,u1:1}[Shared{u3:7},Private{}]");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchRoot scratch;
        LogCapture capture(0);
        LoadResult r = load_json(scratch, size_json(c.folders, c.aces, c.names), data);
        ASSERT_EQ(r.sizing, SHM_MEMBE_OK);
        // The image is sized from the announced counts and never grows to suit the data.
        EXPECT_EQ(r.memsize, orvane::permmap::image_size(c.folders, c.aces, c.names));
        EXPECT_EQ(r.result, SHM_MEMBE_ERR_MAP_CORRUPTION);
        EXPECT_FALSE(scratch.exists("etc/orvane/.permbe_map"));
        EXPECT_FALSE(capture.lines.empty());
        const orvane_be_header_t& h = r.header();
        // A section's next_free value may reach its size but not pass it; beyond it the builder
        // would have written into the next section or past the image.
        EXPECT_LE(h.next_free_fselem, h.fselem_size);
        EXPECT_LE(h.next_free_nameelem, h.nameelem_size);
        EXPECT_LE(h.next_free_acl, h.acl_size);
        EXPECT_LE(h.next_free_list, h.list_size);
    }
}

TEST_F(MapLoad, JsonLoadPersistsAndConsumesItsFiles)
{
    LoadResult r = load_json(root, size_json(2, 1, 9), document(folder("/", R"("5": 7)", "", {folder("Shared")})));
    ASSERT_EQ(r.result, SHM_MEMBE_OK);
    EXPECT_FALSE(root.exists("import/size.json"));
    EXPECT_FALSE(root.exists("import/data.json"));

    struct stat st {};
    ASSERT_EQ(stat(root.map_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The map file is the image byte for byte with nothing added: 176 + 2 x 60 + 1 x 12 + 9 = 317
    // bytes.
    EXPECT_EQ(static_cast<uint32_t>(st.st_size), r.memsize);
    std::ifstream in(root.map_file(), std::ios::binary);
    std::vector<unsigned char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(file, r.image);

    const auto lines = root.perm_log_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find(",1,Successfully processed permission map,0"), std::string::npos) << lines.back();

    // The JSON pair is gone by now, so this image can come only from the map file. A reload logs
    // its own success record too.
    LoadResult back = reload();
    ASSERT_EQ(back.result, SHM_MEMBE_OK);
    EXPECT_EQ(back.image, r.image);
    EXPECT_NE(root.perm_log_lines().back().find("Successfully processed permission map"), std::string::npos);
}

TEST_F(MapLoad, MissingDataFileKeepsTheSizeFile)
{
    root.write("import/size.json", size_json(1, 0, 2));
    LogCapture capture(0);
    memsummary_t* sum = nullptr;
    ASSERT_EQ(get_permbe_shmsize(root.at("import/size.json").c_str(), root.at("import/data.json").c_str(), &sum),
              SHM_MEMBE_ERR_NOPERM_FILE);

    // The data file vanishes between sizing and building.
    root.write("import/data.json", kMinimal);
    testing::internal::CaptureStdout();
    ASSERT_EQ(get_permbe_shmsize(root.at("import/size.json").c_str(), root.at("import/data.json").c_str(), &sum),
              SHM_MEMBE_OK);
    testing::internal::GetCapturedStdout();
    // Sizing reports how much memory the image needs, and the caller supplies it. The bytes belong
    // to the vector and membuf merely points at them, so the vector must outlive the build.
    std::vector<unsigned char> image(sum->memsize);
    sum->membuf = image.data();
    fs::remove(root.at("import/data.json"));
    // The summary remembers the paths from sizing, and the build opens the data file again by its
    // path, so removing the file in between is noticed only here.
    EXPECT_EQ(init_permbe_shm(sum), SHM_MEMBE_ERR_BADARGS);
    free_mem_summary(sum);
    // A build that cannot open its data file consumes nothing, unlike one that stops inside the
    // document.
    EXPECT_TRUE(root.exists("import/size.json"));
    EXPECT_FALSE(root.exists("etc/orvane/.permbe_map"));
    const auto lines = root.perm_log_lines();
    ASSERT_GE(lines.size(), 2u);
    // The specific record (severity 5, index 1) comes before the closing one (severity 4, index
    // 2), the same order as when a pair is refused.
    EXPECT_NE(lines[lines.size() - 2].find(",5,No such file " + root.at("import/data.json") + ",1"), std::string::npos);
    EXPECT_NE(lines.back().find(",4,Failed processing permission map,2"), std::string::npos);
}

TEST_F(MapLoad, Reload)
{
    LoadResult built = load_json(root, size_json(2, 3, 10), document(folder("/", R"("1": 1, "2": 1)", R"("3": 1)", {folder("Shared")})));
    ASSERT_EQ(built.memsize, 342u);

    // The argument is the size of the memory offered: 342 is an exact fit and 341, below, is one
    // byte short.
    LoadResult exact = reload(342);
    EXPECT_EQ(exact.result, SHM_MEMBE_OK);
    EXPECT_EQ(exact.image, built.image);

    LogCapture capture(0);
    const size_t lines_before = root.perm_log_lines().size();
    LoadResult small = reload(341);
    EXPECT_EQ(small.result, SHM_MEMBE_ERR_PERMMAP_BUFFER2SMALL);
    auto lines = root.perm_log_lines();
    // A buffer that is too small adds no record of its own to the permission log; the caller
    // learns the cause from the result code.
    ASSERT_EQ(lines.size(), lines_before + 1);  // the failure line only
    EXPECT_NE(lines.back().find("Failed processing permission map"), std::string::npos);

    // A larger image keeps zeros after the file's bytes.
    LoadResult larger = reload(400);
    EXPECT_EQ(larger.result, SHM_MEMBE_OK);
    // The first 342 bytes must equal the built image. Byte 399, the last of the 58 left over,
    // stands for the rest.
    EXPECT_TRUE(std::equal(built.image.begin(), built.image.end(), larger.image.begin()));
    EXPECT_EQ(larger.image[399], 0);
}

TEST_F(MapLoad, ReloadRefusesBrokenMapFiles)
{
    // This pair announces 3 ACL entries and brings none, so the load itself leaves no map file.
    // The test takes just the image bytes, whose header and sections are laid out, and writes the
    // map file itself for each case.
    LoadResult built = load_json(root, size_json(2, 3, 10), document(folder("/", "", "", {folder("Shared")})));
    std::vector<unsigned char> bytes = built.image;
    struct Case {
        const char* what;
        // Each function damages a fresh copy of the image. The signature is the last 4 bytes of
        // the 176-byte header, at offset 172; the bytes 78 56 34 12 read there as 0x12345678 in
        // little-endian order, which is the number the log shows. Moving acl_offset to 0 would put
        // the ACLs on top of the header.
        std::function<void(std::vector<unsigned char>&)> damage;
        e_membe_shm_err expected;
        const char* logged;
    } cases[] = {
        {"another signature",
         [](std::vector<unsigned char>& b) { std::memcpy(b.data() + 172, "\x78\x56\x34\x12", 4); },
         SHM_MEMBE_ERR_PERMMAP_RDERR, "Invalid buffer 12345678"},
        {"a header describing more than the file",
         [](std::vector<unsigned char>& b) { reinterpret_cast<orvane_be_header_t*>(b.data())->list_size += 100; },
         SHM_MEMBE_ERR_PERMMAP_RDERR, "does not hold the image its header describes"},
        {"sections out of order",
         [](std::vector<unsigned char>& b) { reinterpret_cast<orvane_be_header_t*>(b.data())->acl_offset = 0; },
         SHM_MEMBE_ERR_PERMMAP_RDERR, "does not hold the image its header describes"},
        {"a file shorter than a header", [](std::vector<unsigned char>& b) { b.resize(100); },
         SHM_MEMBE_ERR_PERMMAP_RDERR, "not a regular file of a header's size"},
        {"an empty file", [](std::vector<unsigned char>& b) { b.clear(); }, SHM_MEMBE_ERR_PERMMAP_RDERR,
         "not a regular file of a header's size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<unsigned char> broken = bytes;
        c.damage(broken);
        // The stream is a temporary, destroyed at the end of this statement, so the bytes are
        // written and the file is closed before reload() opens it. Truncating keeps a shorter case
        // from ending in the bytes of the case before.
        std::ofstream(root.map_file(), std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(broken.data()), static_cast<std::streamsize>(broken.size()));
        LogCapture capture(0);
        LoadResult r = reload();
        // A broken file may be refused while sizing or while loading. The sizing error counts if
        // there is one, otherwise the result of the load.
        EXPECT_EQ(r.sizing != SHM_MEMBE_OK ? r.sizing : r.result, c.expected);
        EXPECT_TRUE(capture.contains(c.logged));
    }
}

TEST_F(MapLoad, LoadWithoutImageMemoryWritesNothing)
{
    LogCapture capture(0);
    // Without membuf there is nowhere to build. The refusal comes before any file is touched, so
    // even the usual closing failure record is absent.
    memsummary_t sum{};
    EXPECT_EQ(init_permbe_shm(&sum), SHM_MEMBE_ERR_BADARGS);
    EXPECT_EQ(init_permbe_shm(nullptr), SHM_MEMBE_ERR_BADARGS);
    EXPECT_TRUE(root.perm_log_lines().empty());
}

TEST_F(MapLoad, PersistErrors)
{
    LogCapture capture(0);
    LoadResult built = load_json(root, size_json(1, 0, 2), kMinimal);
    const auto* image = static_cast<const orvane_be_header_t*>(built.data());
    EXPECT_EQ(persist_perm_map(nullptr, image, built.memsize), SHM_MEMBE_ERR_BADARGS);
    EXPECT_EQ(persist_perm_map(root.map_file().c_str(), nullptr, 10), SHM_MEMBE_ERR_BADARGS);
    // 200 bytes are more than the 176 of a header, so the buffer is long enough to be examined and
    // is refused for its zeroed content.
    std::vector<unsigned char> blank(200, 0);
    EXPECT_EQ(persist_perm_map(root.map_file().c_str(), reinterpret_cast<orvane_be_header_t*>(blank.data()), 200),
              SHM_MEMBE_ERR_BADARGS);
    EXPECT_TRUE(capture.contains("Invalid or uninitialized buffer"));
    // The image is good here and the target directory does not exist, so this is a write error and
    // not a bad argument.
    EXPECT_EQ(persist_perm_map(root.at("no/such/dir/map").c_str(), image, built.memsize),
              SHM_MEMBE_ERR_PERMMAP_WRERR);
    EXPECT_TRUE(capture.contains("Cannot persist permission map"));
}

TEST_F(MapLoad, DiagnosticWalkEndsOnUnfilledSlots)
{
    // Two of the root's three slots emptied (0 is the root's own offset): what
    // a map of an earlier version holds whose size file announced more
    // folders than its data file brought.
    const std::string data = document(folder("/", "", "", {folder("A"), folder("B"), folder("C")}));
    // The counts fit exactly: four folders, and four names of one letter and a terminating zero
    // each, 8 bytes.
    LoadResult r = load_json(root, size_json(4, 0, 8), data);
    ASSERT_EQ(r.result, SHM_MEMBE_OK);
    orvane::permmap::ImageView view(r.data());
    // The view hands out const pointers, but the image is the test's own memory, so the list can
    // be changed in place.
    auto* list = const_cast<child_list_t*>(view.child_list(view.folder(0)->clist_offset));
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->num_children, 3u);
    // Both slots now lead back to the root, so a walk that followed them would visit the root
    // again and again without end.
    list->children_offsets[1] = list->children_offsets[2] = 0;
    LogCapture capture(10);
    print_tree(&r.header());
    size_t visits = 0;
    for (const LogLine& l : capture.lines)
        if (l.text.find("Level ") != std::string::npos)
            ++visits;
    // One visit for the root and one for A; the two emptied slots add none.
    EXPECT_EQ(visits, 2u);
    EXPECT_TRUE(capture.contains("Level 1 Name /"));
    EXPECT_TRUE(capture.contains("Level 2 Name A"));
}

TEST(PermLog, RecordFormat)
{
    ScratchRoot root;
    log_perm_error("loaded, with commas\n", PERMISSION_MAP_SUCCESS, SWEEPER_LOGSEV_INFO);
    log_perm_error("second", CANNOT_UNLINK_JSON_FILES, SWEEPER_LOGSEV_WARN);
    const auto lines = root.perm_log_lines();
    ASSERT_EQ(lines.size(), 2u);
    // seconds,ctime,severity,text,index
    const std::string& first = lines[0];
    // The text may hold commas itself, so a record has to be split from the front: the seconds and
    // the ctime never contain one.
    const size_t c1 = first.find(','), c2 = first.find(',', c1 + 1);
    const time_t when = std::stol(first.substr(0, c1));
    char expected_time[32];
    tm local{};
    localtime_r(&when, &local);
    asctime_r(&local, expected_time);
    // asctime_r writes 24 characters, a newline and a terminating zero. The record leaves the
    // newline out, so it is cut here.
    expected_time[24] = '\0';
    EXPECT_EQ(first.substr(c1 + 1, c2 - c1 - 1), expected_time);
    // The newline at the end of the message is dropped, which keeps a record to one line; its
    // comma is kept as it is.
    EXPECT_EQ(first.substr(c2 + 1), "1,loaded, with commas,0");
    EXPECT_NE(lines[1].find(",2,second,6"), std::string::npos);

    char* buf = nullptr;
    size_t len = 0;
    // The message comes back in allocated memory that the caller has to release with free().
    ASSERT_EQ(create_sweeperlog_msg(SWEEPER_LOGSEV_ERR, "x", OUT_OF_MEMORY, &buf, &len), 0);
    EXPECT_EQ(len, 24u + 1 + 32);
    free(buf);

    LogCapture capture(0);
    EXPECT_EQ(open_sweeper_log(nullptr), nullptr);
    EXPECT_EQ(open_sweeper_log("/nonexistent/dir/log"), nullptr);
    EXPECT_TRUE(capture.contains("sweeper: Cannot create log file /nonexistent/dir/log"));
    sweeper_log_t none{};
    // A log that is not open, or no log at all, makes the write fail with -1.
    EXPECT_EQ(write_sweeper_log(&none, 3, "abc"), -1);
    EXPECT_EQ(write_sweeper_log(nullptr, 3, "abc"), -1);
}

// Only root writes the permission log: it is created 0640 whatever the
// writer's umask, a file found open to others is put right, and a link in
// its place is refused, leaving what it points to untouched.
TEST(PermLog, OnlyItsOwnerWritesIt)
{
    ScratchRoot root;
    const std::string log = orvane::paths::fixed(orvane::paths::Fixed::perm_log);
    // A mask of 0 removes no permission bits, so the mode found below is the one the logger asks
    // for. The mask belongs to the whole process and is restored right after the call.
    const mode_t old_mask = umask(0);
    log_perm_error("first", PERMISSION_MAP_SUCCESS, SWEEPER_LOGSEV_INFO);
    umask(old_mask);
    struct stat st {};
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    if (geteuid() == 0) {
        ASSERT_EQ(chmod(log.c_str(), 0666), 0);
        log_perm_error("second", PERMISSION_MAP_SUCCESS, SWEEPER_LOGSEV_INFO);
        ASSERT_EQ(stat(log.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
    // The second record is written only when the test runs as root, so the expected count depends
    // on the user id.
    EXPECT_EQ(root.perm_log_lines().size(), geteuid() == 0 ? 2u : 1u);

    const std::string target = root.at("elsewhere.txt");
    std::ofstream(target) << "untouched\n";
    // The old log must go first, because a symbolic link cannot be created over an existing name.
    fs::remove(log);
    fs::create_symlink(target, log);
    LogCapture capture(0);
    log_perm_error("through the link", PERMISSION_MAP_SUCCESS, SWEEPER_LOGSEV_INFO);
    EXPECT_TRUE(capture.contains("sweeper: Cannot create log file"));
    std::ifstream in(target);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "untouched\n");
}

TEST(MapLoadFixtures, EveryFixtureLoadsCompletely)
{
    struct Case {
        const char* name;
        // In the share tree the literal is split after \xc3\x9c because a hex escape takes every
        // hex digit that follows: the "be" of "berblick" would otherwise become part of it.
        std::string tree;
    } cases[] = {
        {"minimal", "/{}"},
        {"share", "/{g100:8}[Shared{g100:1,u1001:7}[Projects{}[\xc3\x9c" "berblick 2024{u1003:16,u1002:3}],"
                  "Finance{g200:11}],Private{}[jdoe{u1001:7}]]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchRoot root;
        // The load consumes its files: work on copies.
        const std::string dir = ORVANE_FIXTURES_DIR "/perm/";
        fs::copy_file(dir + "size/" + c.name + ".json", root.at("import/size.json"));
        fs::copy_file(dir + "data/" + c.name + ".json", root.at("import/data.json"));
        LoadResult r = load_files(root.at("import/size.json"), root.at("import/data.json"));
        ASSERT_EQ(r.result, SHM_MEMBE_OK);
        EXPECT_TRUE(r.err.empty()) << r.err;
        EXPECT_EQ(tree_text(r.data()), c.tree);
        const orvane_be_header_t& h = r.header();
        // Exact counts fill the folder, name and ACL sections.
        EXPECT_EQ(h.next_free_fselem, h.fselem_size);
        EXPECT_EQ(h.next_free_nameelem, h.nameelem_size);
        EXPECT_EQ(h.next_free_acl, h.acl_size);
    }
}
