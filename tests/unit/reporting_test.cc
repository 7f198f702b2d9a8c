// The reporting agent's parts that need no bus and no cloud: the
// configuration file, the log line, the event database, the report body and
// endpoint, the event file reader, and the rules of the IP and clock
// pollers.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent_lines.h"
#include "cloud/agent_log.h"
#include "cloud/sqlite.h"
#include "map_load.h"
#include "reporting/config.h"
#include "reporting/event_db.h"
#include "reporting/event_file.h"
#include "reporting/event_queue.h"
#include "reporting/logger.h"
#include "reporting/pollers.h"
#include "reporting/report.h"

using namespace orvane;
using namespace orvane::reporting;
using namespace orvane::test;
namespace fs = std::filesystem;

namespace {

// Keeps the permission bits and drops the file type. A path that cannot be examined gives 0, which
// fails a comparison with an expected mode instead of stopping the test.
mode_t mode_of(const std::string& path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Reads byte by byte through the stream buffer, so blanks and newlines survive an exact
// comparison. A file that cannot be opened gives an empty text.
std::string slurp(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// --- configuration ---------------------------------------------------------

TEST(ReportingConfig, WithoutAUsableFileTheDefaultsAreUsedAndWritten)
{
    // Has to exist before config_path() is called: the expected defaults contain root.path(), so
    // paths are resolved below the scratch folder.
    ScratchRoot root;
    fs::remove_all(root.at("etc"));  // the folder too is made
    const std::string path = config_path();
    const std::string defaults_text = "db:\n  events: " + root.path() +
                                      "/var/lib/orvane-reporting/device_events.db\n"
                                      "report:\n  interval: 900\n"
                                      "poll:\n  services: [orvane.service, orchestrator.service]\n"
                                      "  interval: 10\n  ntp_threshold: 60\n"
                                      "log:\n  level: Info\n";
    struct Case {
        const char* name;
        const char* content;  // nullptr: no file
        const char* message;
        bool kept;  // the refused file is kept beside the new one
    } cases[] = {
        {"no file", nullptr, "Failed to read config file: stat " , false},
        {"not YAML", "db: [unclosed\n", "Failed to parse config file: ", true},
        {"a list where a section goes", "db: [a, b]\n", "Failed to parse config file: \"db\" is not a mapping", true},
        {"a negative interval", "report:\n  interval: -5\n", "is not an unsigned number: -5", true},
        {"a text where the units go", "poll:\n  services: orvane.service\n", "\"services\" is not a list", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, a round would find the valid defaults written by the round before it and
        // never reach its own case.
        fs::remove(path);
        fs::remove(path + ".invalid");
        if (c.content != nullptr) {
            fs::create_directories(fs::path(path).parent_path());
            // The temporary stream is closed at the end of the statement, so the content is on
            // disk before get_config reads it.
            std::ofstream(path) << c.content;
        }
        AgentLines lines;
        // A missing or refused file is no error for the caller: the result is ok and carries the
        // defaults, and the cause appears only in the log, which is why the capture is set up
        // first.
        auto config = get_config(path);
        ASSERT_TRUE(config.ok());
        EXPECT_TRUE(lines.has(c.message)) << lines.text();
        EXPECT_EQ(config->report.interval, 900u);
        EXPECT_EQ(config->poll.services, (std::vector<std::string>{"orvane.service", "orchestrator.service"}));
        EXPECT_EQ(config->poll.ntp_threshold, 60u);
        EXPECT_EQ(config->log.level, "Info");
        EXPECT_EQ(slurp(path), defaults_text);
        EXPECT_EQ(mode_of(path), 0751u);
        EXPECT_EQ(mode_of(fs::path(path).parent_path()), 0751u);
        // A file that was refused survives byte for byte under the added suffix, so a user's
        // settings are not lost when the defaults replace them. With no file at the start there is
        // nothing to keep.
        EXPECT_EQ(fs::exists(path + ".invalid"), c.kept);
        if (c.kept) {
            EXPECT_EQ(slurp(path + ".invalid"), c.content);
        }
    }
}

TEST(ReportingConfig, AFileThatParsesIsUsedAsItIs)
{
    // Values absent from a file that parses are not filled from the defaults: the empty file gives
    // Config{}, with zero intervals and no services. In the last row 0x10 is read as 16, and the
    // null poll interval stays 0. Zero intervals are dealt with later by effective_intervals.
    struct Case {
        const char* name;
        const char* content;
        Config expected;
    } cases[] = {
        {"only the log section", "log:\n  level: Debug\n", [] {
             Config c;
             c.log.level = "Debug";
             return c;
         }()},
        {"empty", "", Config{}},
        {"unknown keys, hex and null values",
         "db:\n  events: /data/e.db\n  other: 1\nreport:\n  interval: 0x10\npoll:\n  services: []\n  interval: ~\n"
         "  ntp_threshold: 5\nextra: [1]\n",
         [] {
             Config c;
             c.db.events = "/data/e.db";
             c.report.interval = 16;
             c.poll.ntp_threshold = 5;
             return c;
         }()},
    };
    ScratchRoot root;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = root.at("etc/orvane/reporting.yaml");
        std::ofstream(path) << c.content;
        auto config = read_config(path);
        ASSERT_TRUE(config.has_value());
        EXPECT_EQ(config->db.events, c.expected.db.events);
        EXPECT_EQ(config->report.interval, c.expected.report.interval);
        EXPECT_EQ(config->poll.services, c.expected.poll.services);
        EXPECT_EQ(config->poll.interval, c.expected.poll.interval);
        EXPECT_EQ(config->poll.ntp_threshold, c.expected.poll.ntp_threshold);
        EXPECT_EQ(config->log.level, c.expected.log.level);
        EXPECT_EQ(slurp(path), c.content) << "a file that parses is not rewritten";
    }
}

// The function changes the configuration in place. A zero interval is replaced by its default and
// logged, while one beyond kLongestInterval is cut down to it.
TEST(ReportingConfig, IntervalsAreNeverZeroNorBeyondTheTimers)
{
    Config config;
    config.poll.ntp_threshold = 0;
    AgentLines lines;
    effective_intervals(config);
    EXPECT_EQ(config.report.interval, kDefaultReportInterval);
    EXPECT_EQ(config.poll.interval, kDefaultPollInterval);
    EXPECT_EQ(config.poll.ntp_threshold, 0u) << "a zero threshold is meaningful: every shift counts";
    EXPECT_TRUE(lines.has("The report interval is 0; reporting every 900 seconds"));
    EXPECT_TRUE(lines.has("The poll interval is 0; polling every 10 seconds"));

    // One value sits at the far end of the type and the other just one past the limit, so both an
    // overflow and an off-by-one in the comparison would show.
    config.report.interval = UINT64_MAX;
    config.poll.interval = kLongestInterval + 1;
    effective_intervals(config);
    EXPECT_EQ(config.report.interval, kLongestInterval) << "a period the timers can hold";
    EXPECT_EQ(config.poll.interval, kLongestInterval);
}

TEST(ReportingConfig, WrittenFileReadsBackTheSame)
{
    Config config;
    // The blank in the path and the "@" in a unit name check that the writer produces text its own
    // parser reads back unchanged.
    config.db.events = "/srv/events with blank.db";
    config.report.interval = 1;
    config.poll.services = {"a.service", "b@x.service"};
    config.poll.interval = 2;
    config.poll.ntp_threshold = 3;
    config.log.level = "Warn";
    auto back = parse_config(encode_config(config));
    ASSERT_TRUE(back.ok()) << back.error().text;
    EXPECT_EQ(back->db.events, config.db.events);
    EXPECT_EQ(back->poll.services, config.poll.services);
    EXPECT_EQ(back->log.level, "Warn");
    // The list is written on one line in brackets, without quotes around the names.
    EXPECT_NE(encode_config(config).find("services: [a.service, b@x.service]"), std::string::npos);
}

// --- log lines -----------------------------------------------------------------

TEST(ReportingLog, LinesAreKeyValueWithTheMessageQuotedWhenItMustBe)
{
    const auto when = std::chrono::system_clock::from_time_t(0);
    // The expected stamp is built from the same instant in local time, so the test does not depend
    // on the time zone of the machine.
    std::time_t t = 0;
    std::tm local{};
    localtime_r(&t, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    const std::string prefix = std::string("time=\"") + stamp + "\" level=";
    // A message stays bare while it holds letters, digits and marks such as "-._/@^+"; a blank,
    // quote, backslash or control character brings quotes and escapes. The empty message stays
    // bare too. In the last row the valid two-byte character is kept as it is, while the stray
    // byte 0xff is written as \xff.
    struct Case {
        agent::Level level;
        std::string message;
        std::string expected;  // after the prefix
    } cases[] = {
        {agent::Level::info, "Stopped.", "info msg=Stopped.\n"},
        {agent::Level::debug, "a-b_c/d@e^f+g.1", "debug msg=a-b_c/d@e^f+g.1\n"},
        {agent::Level::warning, "", "warning msg=\n"},
        {agent::Level::error, "Sent events: 100", "error msg=\"Sent events: 100\"\n"},
        {agent::Level::fatal, "say \"hi\"\\ now", "fatal msg=\"say \\\"hi\\\"\\\\ now\"\n"},
        {agent::Level::info, "line\nnext\ttab\x01", "info msg=\"line\\nnext\\ttab\\x01\"\n"},
        {agent::Level::info, "caf\xc3\xa9 \xff", "info msg=\"caf\xc3\xa9 \\xff\"\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(log_line(c.level, c.message, when), prefix + c.expected);
}

TEST(ReportingLog, LevelTexts)
{
    // The match is exact, including case: "info" is not "Info" and falls back to the warning
    // threshold, as do "Error", "Trace" and the empty text.
    struct Case {
        const char* text;
        agent::Level threshold;
    } cases[] = {{"Info", agent::Level::info},   {"Warn", agent::Level::warning}, {"Debug", agent::Level::debug},
                 {"Error", agent::Level::warning}, {"Trace", agent::Level::warning}, {"info", agent::Level::warning},
                 {"", agent::Level::warning}};
    for (const Case& c : cases)
        EXPECT_EQ(threshold_of(c.text), c.threshold) << c.text;
}

// --- event database ---------------------------------------------------------

class EventDatabase : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Only the parent is made here; the last folder is left for EventDB::open to create.
        fs::create_directories(root.at("var/lib"));
        auto opened = EventDB::open(root.at("var/lib/orvane-reporting/device_events.db"));
        ASSERT_TRUE(opened.ok()) << opened.error().text;
        db = std::move(opened).value();
    }
    // Declared before db, so that db is destroyed first, while the scratch folder object still
    // exists.
    ScratchRoot root;
    std::unique_ptr<EventDB> db;
};

TEST_F(EventDatabase, IdenticalEventsAreStoredOnce)
{
    // Properties belong to an event's identity: the repeated boot event is accepted without an
    // error but adds no row, while the one with another partition does. Three stores thus leave a
    // count of 2.
    const Event boot{"system", "system_boot", 1614834367, {{"boot_partition", "/dev/sda1"}}};
    Event other_partition = boot;
    other_partition.properties["boot_partition"] = "/dev/sda2";
    for (const Event& e : {boot, boot, other_partition})
        ASSERT_TRUE(db->store_event(e).ok());
    auto count = db->events_count();
    ASSERT_TRUE(count.ok());
    EXPECT_EQ(count.value(), 2u);
    auto events = db->read_events(0);
    ASSERT_TRUE(events.ok());
    EXPECT_EQ(events.value(), (std::vector<Event>{boot, other_partition}));
}

TEST_F(EventDatabase, EventsAreReadInPagesOfAHundredAfterARow)
{
    // In a new database the rows are numbered from 1, so row number and timestamp agree here and
    // the timestamps show which rows a page holds.
    for (uint64_t i = 1; i <= 250; ++i)
        ASSERT_TRUE(db->store_event({"m", "e", i, {{"n", std::to_string(i)}}}).ok());
    // The argument is the last row already read, not an offset in pages: after 200 come the
    // remaining 50, starting with 201. A number at or past the end gives an empty page, not an
    // error.
    struct Case {
        uint64_t after;
        size_t count;
        uint64_t first;
    } cases[] = {{0, 100, 1}, {100, 100, 101}, {200, 50, 201}, {249, 1, 250}, {250, 0, 0}, {1000, 0, 0}};
    for (const Case& c : cases) {
        auto events = db->read_events(c.after);
        ASSERT_TRUE(events.ok());
        // Stops the test on a wrong size, since the loop below indexes up to c.count.
        ASSERT_EQ(events.value().size(), c.count) << "after " << c.after;
        for (size_t i = 0; i < c.count; ++i)
            EXPECT_EQ(events.value()[i].timestamp, c.first + i);
    }
}

TEST_F(EventDatabase, PropertiesAreStoredAsCompactJsonInKeyOrder)
{
    ASSERT_TRUE(db->store_event({"m", "e", 1, {{"z", "1"}, {"a", "<b> & c"}, {"m", "\xe2\x80\xa8"}}}).ok());
    ASSERT_TRUE(db->store_event({"m", "e", 2, {}}).ok());
    // A second connection reads the column as stored; going through read_events would decode the
    // escapes and hide them.
    auto raw = cloud::Database::open_read_only(root.at("var/lib/orvane-reporting/device_events.db"));
    ASSERT_TRUE(raw.ok());
    auto rows = raw->prepare("SELECT properties FROM events ORDER BY rowid");
    ASSERT_TRUE(rows.ok());
    ASSERT_TRUE(rows.value().step().value());
    EXPECT_EQ(rows.value().text(0), R"({"a":"\u003cb\u003e \u0026 c","m":"\u2028","z":"1"})");
    ASSERT_TRUE(rows.value().step().value());
    EXPECT_EQ(rows.value().text(0), "{}");
    auto events = db->read_events(0);
    ASSERT_TRUE(events.ok());
    // Decoding turns the escapes back into the original text.
    EXPECT_EQ(events.value()[0].properties.at("a"), "<b> & c");
}

TEST_F(EventDatabase, AStoredRowThatDoesNotReadEndsTheReadingWithTheRowsBeforeIt)
{
    ASSERT_TRUE(db->store_event({"m", "a", 1, {}}).ok());
    ASSERT_TRUE(db->store_event({"m", "b", 2, {}}).ok());
    ASSERT_TRUE(db->store_event({"m", "c", 3, {}}).ok());
    {
        // Damages the middle row behind the back of db: [1] is valid JSON but not an object of
        // properties. The block closes this connection before db reads again.
        auto raw = cloud::Database::open_read_write(root.at("var/lib/orvane-reporting/device_events.db"));
        ASSERT_TRUE(raw->execute("UPDATE events SET properties = '[1]' WHERE name = 'b'").ok());
    }
    // The call fails as a whole, yet the rows read before the bad one are delivered through the
    // second argument. Row "a" arrives; row "c" does not, although it is intact, because reading
    // stops at "b".
    std::vector<Event> partial;
    auto events = db->read_events(0, &partial);
    ASSERT_FALSE(events.ok());
    EXPECT_EQ(events.error().text.rfind("Failed to read events: ", 0), 0u);
    ASSERT_EQ(partial.size(), 1u);
    EXPECT_EQ(partial[0].name, "a");
}

TEST_F(EventDatabase, DeviceInfoIsReplacedAndEmptyWhenNeverStored)
{
    // A key that was never stored is a success with an empty text, so callers can tell it from a
    // failed read, which the closed database shows below.
    auto missing = db->read_device_info("ip");
    ASSERT_TRUE(missing.ok());
    EXPECT_EQ(missing.value(), "");
    ASSERT_TRUE(db->store_device_info("ip", "10.0.0.1").ok());
    ASSERT_TRUE(db->store_device_info("ip", "10.0.0.2").ok());
    EXPECT_EQ(db->read_device_info("ip").value(), "10.0.0.2");
    // After closing, calls return errors instead of reopening the file.
    db->close();
    AgentLines lines;
    EXPECT_FALSE(db->store_event({"m", "e", 1, {}}).ok());
    EXPECT_FALSE(db->read_device_info("ip").ok());
    EXPECT_TRUE(lines.has("Failed to get value for key ip: "));
}

TEST(EventDatabaseFolder, AMissingFolderIsMadeOneLevelDeep)
{
    ScratchRoot root;
    fs::create_directories(root.at("var/lib"));
    auto made = EventDB::open(root.at("var/lib/orvane-reporting/device_events.db"));
    ASSERT_TRUE(made.ok()) << made.error().text;
    EXPECT_EQ(mode_of(root.at("var/lib/orvane-reporting")), 0751u);

    // Here var/lib/a is missing as well, and only the last folder of the path is created, so
    // opening fails. Comparing rfind(prefix, 0) with 0 means that the text starts with the prefix.
    auto deeper = EventDB::open(root.at("var/lib/a/b/device_events.db"));
    ASSERT_FALSE(deeper.ok());
    EXPECT_EQ(deeper.error().text.rfind("Failed to initialize events database: Failed to initialize the database ", 0),
              0u)
        << deeper.error().text;
}

// --- report ------------------------------------------------------------------

TEST(ReportBody, EventsAreWrittenWithUtcTimesAndPropertiesInKeyOrder)
{
    // The second event covers the lower edges: time 0 becomes the start of 1970, and empty
    // properties are still written as {}. The first shows the sorted keys and the escaped "<".
    const std::vector<Event> events{{"system", "system_boot", 1614834367, {{"z", "1"}, {"a", "x<y"}}},
                                    {"orvane.service", "state_changed", 0, {}}};
    EXPECT_EQ(report_body(events),
              R"({"product":"HVX","events":[)"
              R"({"module":"system","event":"system_boot","properties":{"a":"x\u003cy","z":"1"},)"
              R"("event_datetime":"2021-03-04T05:06:07Z"},)"
              R"({"module":"orvane.service","event":"state_changed","properties":{},)"
              R"("event_datetime":"1970-01-01T00:00:00Z"}]})");
}

TEST(ReportBody, TimesAreRfc3339InUtc)
{
    // The rows include a leap day in a century year, which exists because 2000 is divisible by
    // 400, and a time past 2147483647, which a signed 32-bit count of seconds could not hold.
    struct Case {
        uint64_t seconds;
        const char* text;
    } cases[] = {{0, "1970-01-01T00:00:00Z"}, {1614834367, "2021-03-04T05:06:07Z"}, {951782400, "2000-02-29T00:00:00Z"},
                 {4102444799, "2099-12-31T23:59:59Z"}};
    for (const Case& c : cases)
        EXPECT_EQ(rfc3339_utc(c.seconds), c.text);
}

TEST(ReportEndpoint, TheTenantHostComesFromTheUserAndTheCloudUrl)
{
    // The text between the first and second "@" replaces the first label of the host, and the path
    // stays: "acme" turns server1.example.com into acme.example.com. An empty tenant is accepted
    // and leaves a host starting with a dot. A user without "@" or a host without a dot is an
    // error.
    struct Case {
        const char* user;
        const char* url;
        const char* base;  // nullptr: an error
    } cases[] = {
        {"admin@acme", "https://server1.example.com", "https://acme.example.com"},
        {"admin@acme@extra", "https://server1.example.com/api", "https://acme.example.com/api"},
        {"admin@", "https://server1.example.com", "https://.example.com"},
        {"admin", "https://server1.example.com", nullptr},
        {"admin@acme", "https://localhost", nullptr},
    };
    for (const Case& c : cases) {
        auto base = base_url_of(c.user, c.url);
        if (c.base == nullptr) {
            EXPECT_FALSE(base.ok()) << c.user << " " << c.url;
        } else {
            // On an unexpected error its text is compared instead, so the failure message shows
            // the reason.
            EXPECT_EQ(base.ok() ? base.value() : base.error().text, c.base);
        }
    }
}

TEST(ReportEndpoint, FailuresToReadTheConfigurationAreNamedByEachStep)
{
    ScratchRoot root;  // no configuration database
    auto url = events_url();
    ASSERT_FALSE(url.ok());
    // Each layer puts its own words in front of the error it received, so the text reads from the
    // outermost step inward. Only the start is compared, because the innermost cause follows it.
    EXPECT_EQ(url.error().text.rfind("Failed to get events endpoint: Failed to get events URL, Failed to get config data: ",
                                     0),
              0u)
        << url.error().text;
    // Without a token the call returns an error, so the events remain the caller's to send again.
    auto sent = send_events({{"m", "e", 1, {}}});
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().text, "Access token is not available");
}

// --- event files ---------------------------------------------------------------

TEST(EventFile, OnlyTheKeysOfAnEventAreAccepted)
{
    // Keys match in any case, a null counts as the empty value and missing keys are allowed, but
    // unknown keys and values of the wrong type are refused. Reading stops after the first
    // complete value, so whatever follows it, even garbage, is not looked at.
    struct Case {
        const char* name;
        std::string text;
        std::optional<Event> event;  // nullopt: refused
    } cases[] = {
        {"whole", R"({"module":"m","event":"e","event_datetime":5,"properties":{"a":"b"}})",
         Event{"m", "e", 5, {{"a", "b"}}}},
        {"keys in any case, nulls empty", R"({"Module":"m","EVENT":"e","event_datetime":null,"properties":{"a":null}})",
         Event{"m", "e", 0, {{"a", ""}}}},
        {"missing keys stay empty", R"({"event":"e"})", Event{"", "e", 0, {}}},
        {"only the first value", R"({"event":"e"} {"event":"f"} garbage)", Event{"", "e", 0, {}}},
        {"an extra key", R"({"module":"m","event":"e","extra":1})", std::nullopt},
        {"a time with a fraction", R"({"event_datetime":1.5})", std::nullopt},
        {"a negative time", R"({"event_datetime":-1})", std::nullopt},
        {"a time as text", R"({"event_datetime":"5"})", std::nullopt},
        {"a property that is a number", R"({"properties":{"a":1}})", std::nullopt},
        {"properties a list", R"({"properties":["a"]})", std::nullopt},
        {"an array", R"([{"event":"e"}])", std::nullopt},
        {"null", "null", std::nullopt},
        {"empty", "", std::nullopt},
        {"cut short", R"({"event":"e")", std::nullopt},
        {"not UTF-8", "{\"event\":\"\xff\"}", std::nullopt},
    };
    for (const Case& c : cases) {
        auto event = decode_event(c.text);
        if (c.event) {
            ASSERT_TRUE(event.ok()) << c.name << ": " << event.error().text;
            EXPECT_EQ(event.value(), *c.event) << c.name;
        } else {
            EXPECT_FALSE(event.ok()) << c.name;
        }
    }
    // The message names the offending key, which the table above does not check.
    auto extra = decode_event(R"({"module":"m","extra":1})");
    EXPECT_EQ(extra.error().text, "json: unknown field \"extra\"");
}

// --- poller rules --------------------------------------------------------------

TEST(LoginRecords, TimestampsAreTrimmedDecimalNumbers)
{
    // Surrounding blanks and a leading plus sign are accepted. The twenty-digit number does not
    // fit in 64 bits and is reported as out of range, not as bad syntax. The error texts are
    // searched for as parts of the full message.
    struct Case {
        const char* output;
        std::optional<uint64_t> seconds;
        const char* error;
    } cases[] = {
        {"1614834367\n", 1614834367, ""},
        {"  +42 ", 42, ""},
        {"", std::nullopt, "Failed to convert timestamp : strconv.ParseInt: parsing \"\": invalid syntax"},
        {"12ab\n", std::nullopt, "Failed to convert timestamp 12ab: strconv.ParseInt: parsing \"12ab\": invalid syntax"},
        {"99999999999999999999", std::nullopt, "value out of range"},
    };
    for (const Case& c : cases) {
        auto seconds = bytes_to_timestamp(c.output);
        if (c.seconds) {
            ASSERT_TRUE(seconds.ok()) << c.output;
            EXPECT_EQ(seconds.value(), *c.seconds);
        } else {
            ASSERT_FALSE(seconds.ok()) << c.output;
            EXPECT_NE(seconds.error().text.find(c.error), std::string::npos) << seconds.error().text;
        }
    }
}

TEST(UpdateStatusFile, FieldsAreReadAndOtherKeysIgnored)
{
    // The unknown key "x" is ignored here, unlike in decode_event, but a timestamp given as text
    // is still refused.
    auto status = parse_update_status(R"({"status":"installed","version":"3.1","component":"zlm","timestamp":7,"x":1})");
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->status, "installed");
    EXPECT_EQ(status->version, "3.1");
    EXPECT_EQ(status->component, "zlm");
    EXPECT_EQ(status->timestamp, 7u);
    EXPECT_FALSE(parse_update_status(R"({"timestamp":"7"})").ok());
    EXPECT_FALSE(parse_update_status("{").ok());

    ScratchRoot root;
    // A missing file is a normal state: the result is ok and holds no status, so a caller has to
    // test both levels.
    auto none = read_update_status(root.at("orchestrator/.update_status.json"));
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none.value().has_value());
}

TEST(IpChange, AnEmptyAddressCountsOnlyAfterTenEmptyReadings)
{
    // Ten empty readings in a row are held back and the eleventh is reported. From then on the
    // empty address is the known one, so another empty reading is no change, while a real address
    // is reported at its first reading.
    IpChangeRule rule("10.0.0.1");
    for (int i = 0; i < 10; ++i)
        EXPECT_FALSE(rule.on_reading("").has_value()) << "empty reading " << i + 1;
    const auto eleventh = rule.on_reading("");
    ASSERT_TRUE(eleventh.has_value());
    EXPECT_EQ(*eleventh, "");
    EXPECT_FALSE(rule.on_reading("").has_value()) << "no change from the empty address";
    EXPECT_EQ(rule.on_reading("10.0.0.2").value_or("none"), "10.0.0.2");

    IpChangeRule fresh("10.0.0.1");
    EXPECT_FALSE(fresh.on_reading("10.0.0.1").has_value()) << "the stored address is no change";
    EXPECT_EQ(fresh.on_reading("10.0.0.3").value_or("none"), "10.0.0.3");
    // Starting from an empty address, twelve readings pass the limit of ten, yet nothing is
    // reported because the address is the same as before.
    IpChangeRule never("");
    for (int i = 0; i < 12; ++i)
        EXPECT_FALSE(never.on_reading("").has_value()) << "no address before and none now";
}

TEST(NtpTimes, ReferenceTimeAndClockAreReadAsNtpSeconds)
{
    const std::string output =
        "associd=0 status=0615 leap_none, sync_ntp, 1 event, clock_sync,\n"
        "version=\"ntpd 4.2.8p15@1.3728-o\", processor=\"x86_64\",\n"
        "reftime=e3e8e1c3.1a2b3c4d  Thu, Mar  4 2021  5:06:07.102,\n"
        "clock=e3e8e1cd.00000000  Thu, Mar  4 2021  5:06:17.000, peer=1234, tc=10\n";
    auto times = parse_ntp_times(output);
    ASSERT_TRUE(times.ok()) << times.error().text;
    // NTP counts seconds from 1900 and Unix time from 1970, which are 2208988800 seconds apart.
    // The hexadecimal part before the dot holds the whole seconds; the fraction is dropped.
    EXPECT_EQ(times->reftime, 0xe3e8e1c3LL - 2208988800LL);
    EXPECT_EQ(times->clock, 0xe3e8e1cdLL - 2208988800LL);

    AgentLines lines;
    // With one of the two times missing the reading fails as a whole, and the raw output goes to
    // the log so that the cause can be seen.
    auto missing = parse_ntp_times("reftime=e3e8e1c3.1a2b3c4d\n");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().text, "Unable to parse clock");
    EXPECT_TRUE(lines.has("NTP stats: reftime="));
    EXPECT_FALSE(parse_ntp_times("reftime=zz clock=1").ok());
}

TEST(NtpShift, AJumpWithANewReferenceTimeIsReportedAtThePreviousOne)
{
    AgentLines lines;
    // Threshold 60 and interval 10: each reading's clock is compared with the previous clock plus
    // 10. A shift is reported when it exceeds the threshold and the reference time has changed as
    // well.
    NtpShiftRule rule(60, 10);
    EXPECT_FALSE(rule.on_reading(NtpTimes{1000, 5000}).has_value()) << "the first reading only sets the state";
    EXPECT_FALSE(rule.on_reading(NtpTimes{1000, 5010}).has_value()) << "on time";
    // 100 s ahead of the expected 5020, the reference time unchanged: nothing
    EXPECT_FALSE(rule.on_reading(NtpTimes{1000, 5120}).has_value());
    // 100 s ahead of the expected 5130, with a new reference time
    const auto jump = rule.on_reading(NtpTimes{1200, 5230});
    ASSERT_TRUE(jump.has_value());
    // The event carries the reference time of the reading before the jump, 1000 and not 1200, and
    // the shift of 5230 - 5130 = 100.
    EXPECT_EQ(*jump, (Event{"system", "ntp_time_change", 1000, {{"time_shift", "100"}}}));
    // backwards, beyond the threshold, with another reference time
    const auto back = rule.on_reading(NtpTimes{1300, 5140});
    // The expected clock was 5240, so 5140 is a shift of -100. The sign is kept in the text, and
    // the size without its sign is what meets the threshold.
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->timestamp, 1200u);
    EXPECT_EQ(back->properties.at("time_shift"), "-100");
    // within the threshold
    EXPECT_FALSE(rule.on_reading(NtpTimes{1400, 5200}).has_value());
    // a failed reading moves the expected clock on by one interval
    EXPECT_FALSE(rule.on_reading(cloud::Error{"exit status 1"}).has_value());
    // The error is logged and not reported as an event; the expected clock goes from 5200 to 5210
    // without a reading.
    EXPECT_TRUE(lines.has("Error getting NTP timestamps: exit status 1"));
    EXPECT_FALSE(rule.on_reading(NtpTimes{1400, 5220}).has_value()) << "expected 5210 + 10";
}

// --- the hand-off --------------------------------------------------------------

TEST(EventHandOff, ASendWaitsUntilTheMainLoopTakesTheEvent)
{
    EventQueue queue;
    // Counted on the poller thread and read after join(), when no send can still be running.
    std::atomic<int> sent{0};
    std::thread poller([&] {
        for (int i = 0; i < 3; ++i)
            if (queue.send({"m", "e", static_cast<uint64_t>(i), {}}))
                ++sent;
    });
    // Takes two of the three events, so the poller is left with a third send that nobody receives.
    for (uint64_t i = 0; i < 2; ++i) {
        auto next = queue.next();
        ASSERT_TRUE(std::holds_alternative<Event>(next));
        EXPECT_EQ(std::get<Event>(next).timestamp, i);
    }
    queue.post_signal(15);
    auto stop = queue.next();
    ASSERT_TRUE(std::holds_alternative<StopRequest>(stop)) << "a signal is taken before a waiting event";
    EXPECT_EQ(std::get<StopRequest>(stop).signal, 15);
    // Closing makes the pending send return false. It has to come before join(), or the poller
    // would wait for a taker forever and the test would hang.
    queue.close();
    poller.join();
    EXPECT_EQ(sent.load(), 2) << "the third event was never taken";
    // A send on a closed queue returns at once with false instead of waiting.
    EXPECT_FALSE(queue.send({"m", "late", 0, {}}));
}

TEST(EventText, PrintedAsARecordWithItsFieldNames)
{
    // The properties are given in reverse order to show that they are printed sorted by key,
    // separated by blanks. With no properties the brackets stay, as in map[].
    EXPECT_EQ(describe({"system", "system_boot", 1614834367, {{"os_version", "12"}, {"boot_partition", "/dev/sda1"}}}),
              "{Module:system Name:system_boot Timestamp:1614834367 Properties:map[boot_partition:/dev/sda1 "
              "os_version:12]}");
    EXPECT_EQ(describe({"m", "e", 0, {}}), "{Module:m Name:e Timestamp:0 Properties:map[]}");
}
