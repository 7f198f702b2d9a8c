// The forwarder's pure parts: the temporary-file filter, the duplicate
// cache, the settings store and merge, the audit file reader, the INI
// defaults, the log line format and the level table.
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "audit_event.pb-c.h"
#include "auditfwd/audit_file.h"
#include "auditfwd/config.h"
#include "auditfwd/event_cache.h"
#include "auditfwd/filters.h"
#include "auditfwd/logger.h"
#include "auditfwd/settings.h"
#include "auditfwd/upload_records.h"
#include "auditfwd/watcher.h"
#include "agent_lines.h"
#include "cloud_fixture.h"
#include "cloud/agent_log.h"
#include "map_load.h"

using namespace orvane;
using namespace orvane::auditfwd;
using namespace orvane::test;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

DecodedEvent event(uint32_t uid, const std::string& path, int32_t time)
{
    DecodedEvent e;
    e.uid = uid;
    e.path = path;
    e.time_sec = time;
    return e;
}

}  // namespace

TEST(AuditFilter, TemporaryAndSystemFilesAreDropped)
{
    // Matching looks at the last path component, so a folder named Temp does not drop plan.pdf.
    // The pattern rows probe lengths: atmp with four or eight hex digits is dropped, with five it
    // is kept. The "~$" rows show that the extension decides there, in any case: .DOCX is dropped
    // and .txt is kept.
    struct Case {
        const char* path;
        bool dropped;
    } cases[] = {
        // whole names, any case
        {"/orvane/Shared/a/.DS_Store", true}, {"/x/Thumbs.db", true}, {"/x/desktop.ini", true}, {"/x/Icon", true},
        {"/x/.metadata_never_index", true}, {"/x/PowerPoint Temp", true}, {"/x/icons", false},
        // prefixes
        {"/x/._report.docx", true}, {"/x/.~lock.report.odt#", true}, {"/x/Word Work File L_1.tmp", true},
        {"/x/_ovn_.abc", true}, {"/x/.smbdeleteAAA1234", true}, {"/x/.dat0001", true},
        // suffixes
        {"/x/report.tmp", true}, {"/x/a._ovn_.", true}, {"/x/a._attribs_", true}, {"/x/a._rights_", true},
        {"/x/drive-spotlight", true}, {"/x/a_ovnmeta", true}, {"/x/a_dwl", true}, {"/x/a_dwl2", true},
        {"/x/a.ac$", true}, {"/x/a.sv$", true}, {"/x/a.tmpx", false},
        // patterns
        {"/x/atmp1234", true}, {"/x/ATMP0a1B2c3D", true}, {"/x/atmp12345", false}, {"/x/data.sas.b01", true},
        {"/x/xaab12345", true}, {"/x/aab1234", false},
        // names beginning with "~" and "~$"
        {"/x/~report.xlsx", true}, {"/x/~report.xlsx (deleted)", true}, {"/x/~a.idlk", true}, {"/x/~report.docx", false},
        {"/x/~$report.docx", true}, {"/x/~$report.DOCX", true}, {"/x/~$drawing.vstm", true},
        {"/x/~$drawing.~vsdx", true}, {"/x/~$part.slddrw", true}, {"/x/~$notes.txt", false},
        // ordinary files
        {"/orvane/Shared/report.docx", false}, {"/orvane/Shared/Temp/plan.pdf", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_temp_file(c.path), c.dropped) << c.path;
}

TEST(EventCache, DuplicatesWithinTheWindowMerge)
{
    struct Step {
        uint32_t uid;
        int32_t time;
        // The expected return value of process_event; false tells the caller that the cache has
        // reached its limit.
        bool room;
    };
    // The window is measured from the first event of a run, not the last: with 15 seconds, 110
    // joins the run of 100, but 116 starts a new one although it is only 6 seconds after 110. An
    // earlier time also starts a new entry, and a window of 0 does not merge even equal times. In
    // the limit case the event that makes the third entry returns false but is still stored, while
    // the merge before it adds no entry and returns true.
    struct Case {
        const char* what;
        int64_t window, limit;
        std::vector<Step> steps;
        std::vector<std::pair<int32_t, int64_t>> content;  // (time, count) in content order
        // Merges count here only while their run is the current one for its key: one merge gives 1
        // in the first case, but 0 in the second, where the event at 116 has replaced that run.
        int64_t skipped;
    } cases[] = {
        {"one run within the window", 15, 500, {{1001, 100, true}, {1001, 110, true}}, {{100, 2}}, 1},
        {"a later event ends the run", 15, 500, {{1001, 100, true}, {1001, 110, true}, {1001, 116, true}},
         {{100, 2}, {116, 1}}, 0},
        {"an earlier event supersedes", 15, 500, {{1001, 100, true}, {1001, 95, true}}, {{100, 1}, {95, 1}}, 0},
        {"a window of 0", 0, 500, {{1001, 100, true}, {1001, 100, true}}, {{100, 1}, {100, 1}}, 0},
        {"two users on one path", 15, 500, {{1001, 100, true}, {1002, 100, true}}, {{100, 1}, {100, 1}}, 0},
        {"the limit", 15, 3, {{1001, 100, true}, {1002, 100, true}, {1002, 101, true}, {1003, 100, false}},
         {{100, 1}, {100, 2}, {100, 1}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EventCache cache(c.window, c.limit);
        cache.reset();
        for (const Step& s : c.steps)
            EXPECT_EQ(cache.process_event(event(s.uid, "/orvane/Shared/a.txt", s.time)), s.room);
        const auto content = cache.content();
        // Stops the case on a wrong size, because the loop below indexes both lists with the same
        // counter.
        ASSERT_EQ(content.size(), c.content.size());
        // Superseded entries come first in their order; the current ones in
        // no defined order, so those are compared as a set.
        std::multiset<std::pair<int32_t, int64_t>> got, want;
        for (size_t i = 0; i < content.size(); ++i) {
            got.insert({content[i]->event.time_sec, content[i]->total_occurrences});
            want.insert(c.content[i]);
        }
        EXPECT_EQ(got, want);
        EXPECT_EQ(cache.count_skipped(), c.skipped);
        EXPECT_EQ(cache.cache_len(), c.content.size());
    }
    // The superseded entry of 100 comes before the current one of 116.
    EventCache cache(15, 500);
    // 110 merges into the run of 100 and 116 supersedes it, so two entries remain, and their order
    // is defined because only one of them is current.
    for (int32_t t : {100, 110, 116})
        cache.process_event(event(1001, "/p", t));
    ASSERT_EQ(cache.content().size(), 2u);
    EXPECT_EQ(cache.content()[0]->event.time_sec, 100);
    cache.reset();
    EXPECT_EQ(cache.cache_len(), 0u);

    // Fed far past its limit, the cache still finds every key again.
    EventCache big(15, 1);
    // With a limit of 1 the return values are ignored on purpose. The first pass stores 1000
    // users, and the second, one second later, must find each of them and merge, which gives 1000
    // skipped events and no new entries.
    big.reset();
    for (int32_t t : {100, 101})
        for (uint32_t uid = 0; uid < 1000; ++uid)
            big.process_event(event(uid, "/p", t));
    EXPECT_EQ(big.cache_len(), 1000u);
    EXPECT_EQ(big.count_skipped(), 1000);
}

// gtest builds a new fixture object for each test, so each test has a scratch root and settings
// file of its own.
class AuditSettingsTest : public testing::Test {
protected:
    std::string path() const { return root_.at("settings.json"); }
    ScratchRoot root_;
};

TEST_F(AuditSettingsTest, ServerValuesMergeWithDefaultsAndLocalValues)
{
    // A refused server value is replaced by the default as a whole: 30.7 becomes 15, not 30, and
    // the serverValue member holds the default as well. 4294967297 is 2^32 + 1 and would turn into
    // 1 if it were cut to 32 bits. The row with the largest values and the pause of 3601 mark the
    // upper bound from both sides. Where a local value exists, the server's value is still
    // recorded beside it.
    struct Case {
        const char* what;
        json server;
        // Runs on the opened store before the merge, to put local changes in place; null means
        // there are none.
        std::function<void(Settings&)> before;
        std::map<std::string, std::string> expected;  // members of the store
    } cases[] = {
        {"a cache size of 0 is refused", {{"audit.skipEventCacheMaxSize", 0}}, nullptr,
         {{"audit.skipEventCacheMaxSize", "500"},
          {"audit.skipEventCacheMaxSize.serverValue", "500"},
          {"audit.maxPendingFiles", "500"},
          {"audit.waitIntervalSeconds", "15"},
          {"audit.skipDuplicatesIntervalSec", "15"}}},
        {"a fraction is not an integer", {{"audit.waitIntervalSeconds", 30.7}}, nullptr,
         {{"audit.waitIntervalSeconds", "15"}, {"audit.waitIntervalSeconds.serverValue", "15"}}},
        {"a valid value", {{"audit.waitIntervalSeconds", 30}}, nullptr, {{"audit.waitIntervalSeconds", "30"}}},
        {"no pause at all is refused", {{"audit.waitIntervalSeconds", 0}}, nullptr,
         {{"audit.waitIntervalSeconds", "15"}, {"audit.waitIntervalSeconds.serverValue", "15"}}},
        {"a cache beyond 32 bits is refused", {{"audit.skipEventCacheMaxSize", 4294967297LL}}, nullptr,
         {{"audit.skipEventCacheMaxSize", "500"}, {"audit.skipEventCacheMaxSize.serverValue", "500"}}},
        {"the largest values are taken",
         {{"audit.maxPendingFiles", 100000}, {"audit.waitIntervalSeconds", 3600},
          {"audit.skipDuplicatesIntervalSec", 3600}, {"audit.skipEventCacheMaxSize", 100000}},
         nullptr,
         {{"audit.maxPendingFiles", "100000"},
          {"audit.waitIntervalSeconds", "3600"},
          {"audit.skipDuplicatesIntervalSec", "3600"},
          {"audit.skipEventCacheMaxSize", "100000"}}},
        {"a pause beyond an hour is refused", {{"audit.waitIntervalSeconds", 3601}}, nullptr,
         {{"audit.waitIntervalSeconds", "15"}}},
        {"a local value wins", {{"audit.skipDuplicatesIntervalSec", 20}},
         [](Settings& s) { ASSERT_TRUE(s.set("audit.skipDuplicatesIntervalSec", 5).ok()); },
         {{"audit.skipDuplicatesIntervalSec", "5"},
          {"audit.skipDuplicatesIntervalSec.serverValue", "20"},
          {"audit.skipDuplicatesIntervalSec.locallyModified", "true"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts without a store file, so no value from the case before can show
        // through.
        fs::remove(path());
        auto settings = AuditSettings::open(path());
        ASSERT_TRUE(settings.ok());
        if (c.before)
            c.before(settings.value()->inner());
        ASSERT_TRUE(settings.value()->inner().merge_server_settings(c.server).ok());
        for (const auto& [key, value] : c.expected)
            EXPECT_EQ(settings.value()->inner().get_string(key).ok() ? settings.value()->inner().get_string(key).value()
                                                                     : "<none>",
                      value)
                << key;
    }
}

// Values an operator wrote into the store by hand are read only when the
// schema takes them; the others give the default, with the warning.
TEST_F(AuditSettingsTest, StoredValuesTheSchemaRefusesGiveTheDefault)
{
    // The store keeps numbers as texts. "0" and "-3" parse but are refused by the schema, while
    // "many" does not parse at all; all three read as 500, and the end of the last message tells
    // the parse failure apart.
    const struct {
        const char* stored;
        int64_t read;
        const char* logged;  // nullptr: no warning
    } cases[] = {
        {"2", 2, nullptr},
        {"0", 500, "Failed to get value of audit.maxPendingFiles: settings error: "},
        {"-3", 500, "Failed to get value of audit.maxPendingFiles: settings error: "},
        {"many", 500, "Failed to get value of audit.maxPendingFiles: settings error: strconv.ParseInt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        root_.write("settings.json", json{{"audit.maxPendingFiles", c.stored}}.dump());
        auto settings = AuditSettings::open(path());
        ASSERT_TRUE(settings.ok());
        // Created after the store is opened and just before the read, as the lines checked are
        // those of the read.
        AgentLines lines;
        EXPECT_EQ(settings.value()->max_pending_files(), c.read);
        if (c.logged != nullptr) {
            EXPECT_TRUE(lines.has(c.logged)) << c.logged;
        } else {
            EXPECT_FALSE(lines.has("Failed to get value"));
        }
    }
}

TEST_F(AuditSettingsTest, TheStoreFileAndItsFaults)
{
    auto settings = AuditSettings::open(path());
    ASSERT_TRUE(settings.ok());
    {
        // Nothing stored yet: every read falls back to the default, saying so.
        AgentLines lines;
        EXPECT_EQ(settings.value()->max_pending_files(), 500);
        EXPECT_TRUE(lines.has("Failed to get value of audit.maxPendingFiles: settings error: no such key "
                              "audit.maxPendingFiles. Using default 500"));
    }
    Settings& inner = settings.value()->inner();
    // The steps build on each other: the server value 7 is in effect, 0 is refused, the local 9
    // replaces 7, and restoring brings back 7 and clears the locallyModified mark. The restore
    // works only because the merge recorded the server value first.
    ASSERT_TRUE(inner.merge_server_settings({{"audit.maxPendingFiles", 7}}).ok());
    EXPECT_EQ(settings.value()->max_pending_files(), 7);
    EXPECT_FALSE(inner.set("audit.maxPendingFiles", 0).ok());  // below the minimum
    ASSERT_TRUE(inner.set("audit.maxPendingFiles", 9).ok());
    inner.restore_server_value("audit.maxPendingFiles");
    EXPECT_EQ(settings.value()->max_pending_files(), 7);
    EXPECT_EQ(inner.get_string("audit.maxPendingFiles.locallyModified").value(), "false");

    // Flushed: sorted keys, four blanks of indentation, texts only, 0644.
    auto store = JsonStorage::open(path());
    ASSERT_TRUE(store.ok());
    // Set in reverse order to show the sorting, and with a number and a boolean to show that both
    // are written as texts.
    store.value()->set("b.key", 2);
    store.value()->set("a.key", true);
    ASSERT_TRUE(store.value()->flush().ok());
    std::ifstream in(path());
    std::stringstream text;
    text << in.rdbuf();
    // The text ends at the closing brace without a newline, and it holds only the two keys set
    // through this store, none of those merged above.
    EXPECT_EQ(text.str(), "{\n    \"a.key\": \"true\",\n    \"b.key\": \"2\"\n}");
    struct stat st {};
    ASSERT_EQ(stat(path().c_str(), &st), 0);
    // The mask removes the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // The first text is not JSON. The other two are valid JSON of the wrong shape: an array
    // instead of an object, and a member whose value is a number instead of a text.
    for (const char* bad : {"not json", "[1, 2]", "{\"a\": 1}"}) {
        SCOPED_TRACE(bad);
        root_.write("settings.json", bad);
        EXPECT_FALSE(AuditSettings::open(path()).ok());
    }
}

TEST(AuditUrl, PathsJoinCleanly)
{
    struct Case {
        const char* base;
        const char* joined;
    } cases[] = {
        {"https://srv.example.test", "https://srv.example.test/v5/settings"},
        {"https://srv.example.test/", "https://srv.example.test/v5/settings"},
        {"https://srv.example.test/api/", "https://srv.example.test/api/v5/settings"},
        {"https://srv.example.test:8443/api?x=1", "https://srv.example.test:8443/api/v5/settings?x=1"},
    };
    // The base may end in a slash or not without a doubled one appearing. A path in the base is
    // kept, and a query moves behind the joined path.
    for (const Case& c : cases)
        EXPECT_EQ(join_url_path(c.base, "v5/settings").value(), c.joined) << c.base;
    // A base that is empty or has no URL form gives an error instead of a joined text.
    EXPECT_FALSE(join_url_path("", "v5/settings").ok());
    EXPECT_FALSE(join_url_path("not a url", "v5/settings").ok());
}

namespace {

// Builds one frame as it stands in an audit file: an 8-byte header, then the payload. The size
// covers the payload alone, so an empty payload gives a frame of 8 bytes with size 0.
std::string frame(uint32_t signature, const std::string& payload)
{
    std::string out(8, '\0');
    const auto size = static_cast<uint32_t>(payload.size());
    // Writes both numbers low byte first, whatever the byte order of the machine: a payload of 300
    // bytes, 0x12c, gives the size bytes 2c 01 00 00.
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<char>(size >> (8 * i));
        out[4 + i] = static_cast<char>(signature >> (8 * i));
    }
    return out + payload;
}

std::string message(const char* path, uint32_t uid, int32_t time, const char* ip = nullptr)
{
    ::AuditEvent m = AUDIT_EVENT__INIT;
    // The generated C struct has plain char pointers, hence the casts; packing only reads the
    // texts. A null ip leaves that optional field out of the message.
    m.path = const_cast<char*>(path);
    m.uid = uid;
    m.time_sec = time;
    m.ip_address = const_cast<char*>(ip);
    m.size = 42;
    std::string out(audit_event__get_packed_size(&m), '\0');
    audit_event__pack(&m, reinterpret_cast<uint8_t*>(out.data()));
    return out;
}

}  // namespace

// A damaged file of a million frames of zeros (each a frame of another
// signature) costs two log lines, and the frames after it still count.
TEST(AuditFile, ADamagedRunCostsTwoLines)
{
    const std::string a = frame(kFrameSignature, message("/orvane/Shared/a.txt", 1001, 100, "10.0.0.7"));
    // Eight zero bytes read as a header with size 0 and signature 0, so each eight bytes make one
    // complete frame. The reader can therefore step through all million of them and reach the good
    // frame behind.
    const std::string bytes = std::string(8u * 1000000u, '\0') + a;
    AgentLines lines;
    std::vector<std::string> got;
    read_frames(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), [&](DecodedEvent&& e, size_t) {
        got.push_back(e.path);
        return true;
    });
    EXPECT_EQ(got, std::vector<std::string>{"/orvane/Shared/a.txt"});
    // One line for the first bad frame and one for the total of the run, which includes that first
    // frame.
    EXPECT_EQ(lines.count(agent::Level::warning, "esig not correct"), 2u);
    EXPECT_TRUE(lines.has("esig not correct: 1000000 frames with another signature skipped in all"));
}

TEST(AuditFile, FramesAreReadUntilTheFileEndsOrLies)
{
    const std::string a = frame(kFrameSignature, message("/orvane/Shared/a.txt", 1001, 100, "10.0.0.7"));
    const std::string b = frame(kFrameSignature, message("/orvane/Shared/b.txt", 1002, 200));
    // Index 3 is the highest byte of the little-endian size, so the announced size becomes
    // 0x7f000000, or 2130706432 bytes, with nothing behind the header.
    std::string oversized = frame(kFrameSignature, "");
    oversized[3] = 0x7f;  // a payload of 2 GiB announced
    // Two kinds of damage are told apart. If the announced size fits the file, a bad frame is
    // logged and stepped over, and b is still read. If the size or the header runs past the end,
    // the next frame cannot be found and the walk stops with the events it has. The signature
    // 0x12345678 appears in the log in decimal, as 305419896. The message without its required
    // fields is well-formed on the wire but holds only one short text.
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<std::string> paths;
        const char* logged;
    } cases[] = {
        {"two frames", a + b, {"/orvane/Shared/a.txt", "/orvane/Shared/b.txt"}, nullptr},
        {"a wrong signature between them", a + frame(0x12345678, "junk") + b,
         {"/orvane/Shared/a.txt", "/orvane/Shared/b.txt"}, "esig not correct 305419896"},
        {"a message that does not decode", a + frame(kFrameSignature, "\xff\xff\xff") + b,
         {"/orvane/Shared/a.txt", "/orvane/Shared/b.txt"}, "Failed to parse events:"},
        {"a message without its required fields", frame(kFrameSignature, std::string("\x0a\x01x", 3)) + b,
         {"/orvane/Shared/b.txt"}, "Failed to parse events:"},
        {"a frame past the end", a + b.substr(0, b.size() - 1), {"/orvane/Shared/a.txt"}, nullptr},
        {"a header cut short", a + "\x01\x02", {"/orvane/Shared/a.txt"}, nullptr},
        {"an impossible size", a + oversized + b, {"/orvane/Shared/a.txt"}, nullptr},
        {"nothing", "", {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AgentLines lines;
        std::vector<DecodedEvent> got;
        read_frames(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size(),
                    [&](DecodedEvent&& e, size_t) {
                        got.push_back(std::move(e));
                        return true;
                    });
        ASSERT_EQ(got.size(), c.paths.size());
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(got[i].path, c.paths[i]);
        if (c.logged != nullptr) {
            EXPECT_TRUE(lines.has(c.logged)) << c.logged;
        }
    }
    std::vector<DecodedEvent> one;
    read_frames(reinterpret_cast<const unsigned char*>(a.data()), a.size(), [&](DecodedEvent&& e, size_t next) {
        // The second argument is the offset just behind the frame, here the end of the data. It is
        // the kind of value that the last argument of read_frames takes to resume a walk.
        EXPECT_EQ(next, a.size());
        one.push_back(std::move(e));
        return true;
    });
    // Guards the reads of one[0] further down.
    ASSERT_EQ(one.size(), 1u);
    // A walk resumed at a frame's offset starts there.
    const std::string both = a + b;
    std::vector<std::string> resumed;
    // Starting at a.size(), the first byte of the second frame, yields b alone; the offset has to
    // be a frame boundary, since the reader expects a header there.
    read_frames(
        reinterpret_cast<const unsigned char*>(both.data()), both.size(),
        [&](DecodedEvent&& e, size_t) {
            resumed.push_back(e.path);
            return true;
        },
        a.size());
    EXPECT_EQ(resumed, std::vector<std::string>{"/orvane/Shared/b.txt"});
    EXPECT_EQ(one[0].uid, 1001u);
    EXPECT_EQ(one[0].time_sec, 100);
    EXPECT_EQ(one[0].ip_address, "10.0.0.7");
    EXPECT_EQ(one[0].size, 42u);
}

// What a scan of the audit directory reports between two listings.
TEST(AuditWatcher, ScansReportNewFilesAsCreations)
{
    ScratchRoot root;
    const std::string dir = root.at("audit");
    std::filesystem::create_directories(dir);
    const auto file = [&](const std::string& name) { return dir + "/" + name; };
    // The stream is a temporary that closes at the end of the statement, so the text is in the
    // file before a later step lists or renames it.
    const auto touch = [&](const std::string& name, const std::string& text = "x") {
        std::ofstream(file(name)) << text;
    };
    using Kind = WatchEvent::Kind;
    // A rename is reported only when the old name was in the last listing too, and then as one
    // event under the new name. A file renamed from a name the pattern does not match counts as
    // created, because the watcher has not listed it before.
    struct Case {
        const char* what;
        std::function<void()> before;  // the directory as the first listing sees it
        std::function<void()> change;
        std::vector<std::pair<Kind, std::string>> reported;
    } cases[] = {
        {"a file finished under a hidden name", [] {},
         [&] {
             touch("adtemp123456");
             std::filesystem::rename(file("adtemp123456"), file("pending_1600000000.000123"));
         },
         {{Kind::create, "pending_1600000000.000123"}}},
        {"a rename between listed names", [&] { touch("pending_1"); },
         [&] { std::filesystem::rename(file("pending_1"), file("pending_2")); }, {{Kind::rename, "pending_2"}}},
        // A deleted file's inode given to a new file: a creation. (A link
        // under a hidden name keeps the inode; its new time makes it another
        // file, as a reused inode is.)
        {"a new file on a reused inode",
         [&] {
             touch("pending_1");
             std::filesystem::create_hard_link(file("pending_1"), file("keep"));
         },
         [&] {
             std::filesystem::remove(file("pending_1"));
             std::ofstream(file("keep"), std::ios::app) << "more";
             std::filesystem::rename(file("keep"), file("pending_3"));
         },
         {{Kind::create, "pending_3"}}},
        {"names that are not listed", [] {}, [&] { touch("adtemp1"); }, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        // The order matters: the directory is prepared, watch() takes the first listing, and only
        // then does the change happen. A change made before watch() would be part of the starting
        // state and not be reported.
        c.before();
        PollingWatcher watcher(dir, std::regex("^pending.*$"));
        ASSERT_TRUE(watcher.watch());
        c.change();
        auto events = watcher.scan();
        ASSERT_TRUE(events);
        std::vector<std::pair<Kind, std::string>> got;
        // Cuts off the directory and the slash, leaving the bare file name that the table holds.
        for (const WatchEvent& e : events.value())
            got.emplace_back(e.kind, e.path.substr(dir.size() + 1));
        EXPECT_EQ(got, c.reported);
    }

    // More changes than a scan reports: the rest come with the next scan.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // The third argument limits one scan to 3 events. Five new files therefore come as 3, then 2,
    // and the third scan has nothing left, so no file is lost or reported twice.
    PollingWatcher watcher(dir, std::regex("^pending.*$"), 3);
    ASSERT_TRUE(watcher.watch());
    for (int i = 0; i < 5; ++i)
        touch("pending_" + std::to_string(i));
    std::vector<size_t> per_scan;
    for (int scan = 0; scan < 3; ++scan)
        per_scan.push_back(watcher.scan().value().size());
    EXPECT_EQ(per_scan, (std::vector<size_t>{3, 2, 0}));
    EXPECT_EQ(watcher.listed().size(), 6u);  // the directory and the five files
}

TEST(AuditConfigFile, EveryKeyHasItsOwnDefault)
{
    ScratchRoot root;
    // Each key falls back on its own, even if its section is present with other keys or missing
    // altogether: the first case sets only the level, the second only audit_dir. The default paths
    // are expected below the scratch root, so the test does not depend on the machine's own files.
    struct Case {
        const char* what;
        std::string text;
        AuditConfig expected;
    } cases[] = {
        {"only a Logging section", "[Logging]\nlevel = Debug\n",
         {{root.at("orvane/.log"), "Debug"},
          {root.at("var/spool/orvane/audit"), root.at("orvane/.conf"), root.at("etc/orvane_audit/settings.json"), ""}}},
        {"an Audit section with one key", "[Audit]\naudit_dir = /srv/audit\n",
         {{root.at("orvane/.log"), "Info"},
          {"/srv/audit", root.at("orvane/.conf"), root.at("etc/orvane_audit/settings.json"), ""}}},
        {"everything",
         "[Logging]\ndir = /l\nlevel = Trace\n[Audit]\naudit_dir = /a\nconfig_dir = /c\nsettings_path = /s\n"
         "local_root = /mnt/share\n",
         {{"/l", "Trace"}, {"/a", "/c", "/s", "/mnt/share"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        root.write("auditfwd.conf", c.text);
        auto config = load_config(root.at("auditfwd.conf"));
        // Stops on a failed load before the result is dereferenced.
        ASSERT_TRUE(config.ok()) << config.error().text;
        EXPECT_EQ(config->logging.dir, c.expected.logging.dir);
        EXPECT_EQ(config->logging.level, c.expected.logging.level);
        EXPECT_EQ(config->audit.audit_dir, c.expected.audit.audit_dir);
        EXPECT_EQ(config->audit.config_dir, c.expected.audit.config_dir);
        EXPECT_EQ(config->audit.settings_path, c.expected.audit.settings_path);
        EXPECT_EQ(config->audit.local_root, c.expected.audit.local_root);
    }
    EXPECT_EQ(default_config_path(), root.at("etc/orvane_audit/orvane_audit.conf"));
    // A missing file is an error; defaults apply only to keys missing from a file that could be
    // read.
    EXPECT_FALSE(load_config(root.at("missing.conf")).ok());
}

// The cloud gets audited paths relative to the share: config.db's local
// root, or this machine's own mount point where the nodes of a cluster
// mount the share elsewhere; a path under neither goes as it is.
TEST(AuditUploadRecord, PathsLoseTheLocalRootTheyStartWith)
{
    ScratchRoot root;
    ApplianceIdentity identity;
    identity.local_root = "/srv/share";
    // Puts /srv/share into the appliance's configuration as the local root; the cases with an
    // empty own_root fall back on it.
    write_identity(root.path(), root.at("orvane/.conf"), identity);
    // A set own_root replaces the configured root instead of adding to it, so with /mnt/node2 a
    // path under /srv/share stays whole. The root must also end at a component boundary:
    // /srv/shared-elsewhere begins with the same characters as /srv/share, and cutting it would
    // leave "d-elsewhere/a.txt".
    struct Case {
        const char* own_root;
        const char* path;
        const char* file_path;
    } cases[] = {
        {"", "/srv/share/Shared/a.txt", "/Shared/a.txt"},
        {"", "/mnt/node2/Shared/a.txt", "/mnt/node2/Shared/a.txt"},
        {"", "/srv", "/srv"},                          // shorter than the root
        {"", "/srv/shared-elsewhere/a.txt", "/srv/shared-elsewhere/a.txt"},
        {"/mnt/node2", "/mnt/node2/Shared/a.txt", "/Shared/a.txt"},
        {"/mnt/node2", "/srv/share/Shared/a.txt", "/srv/share/Shared/a.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.own_root) + " " + c.path);
        // Built anew for each case, so that a root set in one case does not carry over to the
        // next.
        UploadRecords records(root.at("orvane/.conf"));
        records.use_local_root(c.own_root);
        DecodedEvent event;
        event.path = c.path;
        EXPECT_EQ(records.record(event, 1)["filePath"], c.file_path);
    }
}

TEST(AuditLog, LineFormatAndLevels)
{
    // Level names are matched with their case, so "info" is not "Info". A name that is not
    // recognised, an empty one included, gives the warning threshold.
    struct Case {
        const char* level;
        agent::Level threshold;
    } cases[] = {{"Info", agent::Level::info},     {"Warn", agent::Level::warning}, {"Debug", agent::Level::debug},
                 {"Trace", agent::Level::trace},   {"info", agent::Level::warning}, {"Error", agent::Level::warning},
                 {"", agent::Level::warning}};
    for (const Case& c : cases)
        EXPECT_EQ(threshold_of(c.level), c.threshold) << c.level;

    // The log line shows local time, so the zone is fixed to make the expected text the same on
    // each machine. tzset() makes the C library take up the new value, which then holds for the
    // whole process.
    setenv("TZ", "UTC", 1);
    tzset();
    // 1614834427 seconds after the epoch is 05:07:07 UTC on 4 March 2021, and the remaining 89
    // milliseconds print padded to three digits, as 089.
    const auto when = std::chrono::system_clock::time_point{std::chrono::milliseconds(1614834427089)};
    EXPECT_EQ(log_line(agent::Level::warning, "Access token missing, retrying", when),
              "2021-03-04 05:07:07,089 WARNING\tAccess token missing, retrying\n");
    // The time takes 23 characters and the blank behind it one more, so the level name starts at
    // index 24.
    EXPECT_EQ(log_line(agent::Level::trace, "x", when).substr(24), "TRACE\tx\n");
}
