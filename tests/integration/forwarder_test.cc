// The audit forwarder against the cloud stand-in over TLS: audit files
// written by the library's audit buffer (as a worker writes them), the
// appliance's SQLite databases, and the forwarder program itself. Where the
// steps of one transmission cycle must be seen one at a time, the cycle is
// run in this process on the same classes.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent_health.h"
#include "audit_event.pb-c.h"
#include "audit_params.h"
#include "auditfwd/filters.h"
#include "auditfwd/settings.h"
#include "cloud/stop_signal.h"
#include "auditfwd/xmit.h"
#include "child_process.h"
#include "cloud_fixture.h"
#include "frames.h"
#include "orvane/audit.h"
#include "process.h"
#include "text_file.h"
#include "wait.h"

using namespace orvane;
using namespace orvane::test;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr const char* kLocalRoot = "/srv/share";

struct Event {
    uint32_t uid = 1001;
    std::string path;  // below the local root
    int32_t time_sec = 1'700'000'000;
};

// What the cloud counts: "username" and "filePath". (Opens of one file
// within the duplicate window become one record with the time of the first,
// so times are not compared.)
using Key = std::pair<std::string, std::string>;
using Tally = std::map<Key, int64_t>;

std::string user_of(uint32_t uid) { return uid == 1001 ? "alice@acme" : uid == 1002 ? "bob@acme" : "@acme"; }

// The events the cloud should count: temporary-file events never leave,
// and each event counts once.
Tally expected_tally(const std::vector<Event>& events)
{
    Tally tally;
    for (const Event& e : events) {
        if (!auditfwd::is_temp_file(kLocalRoot + e.path))
            ++tally[{user_of(e.uid), e.path}];
    }
    return tally;
}

int64_t total(const Tally& tally)
{
    int64_t sum = 0;
    for (const auto& [key, count] : tally)
        sum += count;
    return sum;
}

size_t occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

bool wait_until(const std::function<bool()>& done) { return test::wait_until(done, std::chrono::seconds(90)); }

// Writes `events` through the library's audit buffer, as a worker does,
// one audit file for every `per_file` events.
void write_audit_files(const std::string& dir, const std::vector<Event>& events, size_t per_file,
                       const std::string& root = kLocalRoot)
{
    const std::string failure = run_in_child([&]() -> std::string {
        use_audit_params(1 << 20, -1, 3600, dir);  // files only where this writer flushes
        init_audit_buffer();
        for (size_t i = 0; i < events.size(); ++i) {
            const std::string path = root + events[i].path;
            ::AuditEvent message = AUDIT_EVENT__INIT;
            message.path = const_cast<char*>(path.c_str());
            message.time_sec = events[i].time_sec;
            message.ip_address = const_cast<char*>("10.0.0.7");
            message.size = 4096;
            if (send_audit_vfs_event(&message, events[i].uid) != 0)
                return "send_audit_vfs_event failed";
            if ((i + 1) % per_file != 0 && i + 1 != events.size())
                continue;
            // Two flushes within one microsecond would want the same name;
            // the second fails and keeps its frames for the next try.
            for (int tries = 0; flush_audit_buffer() == -1; ++tries) {
                if (tries == 100)
                    return "flush_audit_buffer failed";
                usleep(1000);
            }
        }
        return "";
    });
    ASSERT_EQ(failure, "");
}

// `count` events of `files` files: a few users and paths, runs of opens of
// one file within the duplicate window, and temporary files among them.
std::vector<Event> mixed_events(size_t count, int32_t first_time = 1'700'000'000)
{
    const char* temp_names[] = {"/Team/~$report.docx", "/Team/Thumbs.db", "/Team/atmp1234", "/Team/a.tmp"};
    std::vector<Event> events;
    for (size_t i = 0; i < count; ++i) {
        Event e;
        e.uid = i % 3 == 0 ? 1002 : 1001;
        e.time_sec = first_time + static_cast<int32_t>(i / 4);  // four opens a second
        e.path = i % 7 == 6 ? temp_names[(i / 7) % 4] : "/Team/doc" + std::to_string(i % 10) + ".txt";
        events.push_back(e);
    }
    return events;
}

// The forwarder's scratch installation: the stand-in, the appliance's
// identity, the audit directory and the INI file, all under ORVANE_ROOT.
class Forwarder : public testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/ov-auditfwd-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        setenv("ORVANE_ROOT", root_.c_str(), 1);
        setenv("ORVANE_HTTP_TIMEOUT", "3", 1);
        fs::create_directories(audit_dir());
        cloud_ = std::make_unique<CloudStandIn>(root_ + "/cloud", json{{"audit.waitIntervalSeconds", 1}});
        setenv("ORVANE_CA_BUNDLE", cloud_->ca_bundle().c_str(), 1);
        identity_.url = cloud_->base_url();
        identity_.local_root = kLocalRoot;
        identity_.users = {{1001, "alice"}, {1002, "bob"}};
        write_identity(root_, conf_dir(), identity_);
        fs::create_directories(root_ + "/etc/orvane_audit");
        std::ofstream(ini()) << "[Logging]\ndir = " << root_ << "/log\nlevel = Trace\n"
                             << "[Audit]\naudit_dir = " << audit_dir() << "\nconfig_dir = " << conf_dir()
                             << "\nsettings_path = " << settings_path() << "\n";
    }

    void TearDown() override
    {
        forwarder_.stop();
        cloud_.reset();
        for (const char* name : {"ORVANE_ROOT", "ORVANE_HTTP_TIMEOUT", "ORVANE_CA_BUNDLE", "ORVANE_TOKEN_RETRY"})
            unsetenv(name);
        if (HasFailure())
            std::cerr << "forwarder output:\n" << log() << "\n";
        fs::remove_all(root_);
    }

    std::string audit_dir() const { return root_ + "/orvane/.audit"; }
    std::string conf_dir() const { return root_ + "/orvane/.conf"; }
    std::string ini() const { return root_ + "/etc/orvane_audit/orvane_audit.conf"; }
    std::string settings_path() const { return root_ + "/etc/orvane_audit/settings.json"; }
    std::string log() const { return read_text_file(root_ + "/auditfwd.out"); }

    void start_forwarder()
    {
        forwarder_ = BackgroundProcess({AUDITFWD, "-cfg_path", ini()}, root_ + "/auditfwd.out");
    }

    std::vector<std::string> pending_files() const { return files_with_prefix(audit_dir(), "pending"); }

    // Every upload the stand-in accepted, as counts by event.
    Tally delivered() const
    {
        Tally tally;
        for (const json& request : cloud_->requests("/v5/logLocalEvents"))
            for (const json& record : request.at("json"))
                tally[{record.at("username"), record.at("filePath")}] +=
                    record.at("count").get<int64_t>();
        return tally;
    }

    size_t settings_downloads() const { return cloud_->requests("/v5/settings").size(); }

    std::string status_file() const { return root_ + "/var/lib/orvane/auditfwd.status.json"; }
    AgentHealth health() const { return agent_health(ORVANE_STATUS, "auditfwd", status_file(), root_); }

    // Waits until the forwarder has nothing left: no audit file on disk and
    // `expected` events counted by the cloud.
    void expect_all_delivered(const Tally& expected)
    {
        const bool done = wait_until([&] { return pending_files().empty() && total(delivered()) >= total(expected); });
        EXPECT_TRUE(done) << pending_files().size() << " files left, " << total(delivered()) << " of "
                          << total(expected) << " events delivered";
    }

    std::string root_;
    std::unique_ptr<CloudStandIn> cloud_;
    ApplianceIdentity identity_;
    BackgroundProcess forwarder_;
};

// Every event of many files reaches the cloud exactly once, while the cloud
// answers 503, answers too late, cuts connections and is not there at all;
// files leave the disk only once their events are delivered, and
// temporary-file events never leave.
TEST_F(Forwarder, EveryEventArrivesOnceThroughCloudFailures)
{
    start_forwarder();
    ASSERT_TRUE(wait_until([&] { return settings_downloads() == 1; })) << log();

    const std::vector<Event> first = mixed_events(300);
    const std::vector<Event> second = mixed_events(200, 1'700'100'000);
    cloud_->fail_next(2);
    write_audit_files(audit_dir(), first, 25);
    // Every failure the cloud can have, one after another.
    const struct {
        const char* what;
        CloudStandIn::Failure failure;
    } failures[] = {
        {"an answer after the client's time-out", {200, std::chrono::seconds(8), false}},
        {"a cut connection", {503, {}, true}},
    };
    int64_t failed = 2;
    for (const auto& f : failures) {
        SCOPED_TRACE(f.what);
        ASSERT_TRUE(wait_until([&] { return cloud_->stats().at("failed") == failed; })) << log();
        cloud_->fail_next(1, f.failure);
        ++failed;
    }
    ASSERT_TRUE(wait_until([&] { return cloud_->stats().at("failed") == failed; })) << log();

    // No cloud at all: the second lot stays on disk, every file of it.
    cloud_->stop();
    write_audit_files(audit_dir(), second, 20);
    const std::vector<std::string> second_files = pending_files();
    const size_t failed_sends = occurrences(log(), "error POST ");
    ASSERT_TRUE(wait_until([&] { return occurrences(log(), "error POST ") >= failed_sends + 2; })) << log();
    EXPECT_NE(log().find("Couldn't connect to server"), std::string::npos);
    for (const std::string& file : second_files)
        EXPECT_TRUE(fs::exists(file)) << file;
    cloud_->start();

    std::vector<Event> all = first;
    all.insert(all.end(), second.begin(), second.end());
    const Tally expected = expected_tally(all);
    expect_all_delivered(expected);
    EXPECT_EQ(delivered(), expected);
    EXPECT_EQ(read_text_file(root_ + "/cloud/rejected.jsonl"), "");
    EXPECT_TRUE(forwarder_.running());
}

// A forwarder killed in the middle of a cycle, after a forced upload and
// before its files were all delivered, delivers everything once started
// again; only the events of that cycle may arrive twice.
TEST_F(Forwarder, AKilledForwarderDeliversEverythingWhenStartedAgain)
{
    cloud_->set_settings({{"audit.waitIntervalSeconds", 1}, {"audit.skipEventCacheMaxSize", 30}});
    std::vector<Event> events;
    for (int i = 0; i < 240; ++i)
        events.push_back({1001, "/Team/k" + std::to_string(i) + ".txt"});
    write_audit_files(audit_dir(), events, 20);
    start_forwarder();
    // The first forced upload is followed by a pause of five seconds.
    ASSERT_TRUE(wait_until([&] { return !cloud_->requests("/v5/logLocalEvents").empty(); })) << log();
    kill(forwarder_.pid(), SIGKILL);
    forwarder_.stop();
    EXPECT_FALSE(pending_files().empty());

    start_forwarder();
    const Tally expected = expected_tally(events);
    expect_all_delivered(expected);
    const Tally got = delivered();
    for (const auto& [key, count] : expected)
        EXPECT_GE(got.count(key) ? got.at(key) : 0, count) << key.second;
    EXPECT_LE(total(got), total(expected) + 6 * 20);  // at most one cycle's files again
}

// The cloud's settings are downloaded and stored, and set the batch size
// and the pause between cycles; a stop during the pause leaves what was not
// delivered on disk for the next start.
TEST_F(Forwarder, CloudSettingsSetTheBatchSizeAndThePause)
{
    cloud_->set_settings({{"audit.waitIntervalSeconds", 1}, {"audit.skipEventCacheMaxSize", 4}});
    std::vector<Event> events;
    for (int i = 0; i < 10; ++i)
        events.push_back({1001, "/Team/file" + std::to_string(i) + ".txt"});
    write_audit_files(audit_dir(), events, 10);
    start_forwarder();
    expect_all_delivered(expected_tally(events));
    std::vector<size_t> batches;
    for (const json& request : cloud_->requests("/v5/logLocalEvents"))
        batches.push_back(request.at("json").size());
    EXPECT_EQ(batches, (std::vector<size_t>{4, 4, 2}));
    const json store = json::parse(read_text_file(settings_path()));
    EXPECT_EQ(store.at("audit.skipEventCacheMaxSize"), "4");
    EXPECT_EQ(store.at("audit.skipEventCacheMaxSize.serverValue"), "4");
    EXPECT_EQ(forwarder_.stop(), 0);

    // Started again, it downloads an hour's pause: after its first cycle a
    // new file is queued but not sent.
    cloud_->set_settings({{"audit.waitIntervalSeconds", 3600}});
    fs::remove(root_ + "/auditfwd.out");
    start_forwarder();
    ASSERT_TRUE(wait_until([&] { return log().find("pending files 0, files consumed 0") != std::string::npos; }))
        << log();
    write_audit_files(audit_dir(), {{1002, "/Team/late.txt"}}, 1);
    ASSERT_TRUE(wait_until([&] { return log().find("into the pending heap") != std::string::npos; })) << log();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(cloud_->requests("/v5/logLocalEvents").size(), 3u);
    EXPECT_EQ(json::parse(read_text_file(settings_path())).at("audit.waitIntervalSeconds"), "3600");

    // A stop in the pause: status 0, and the file stays for the next start.
    EXPECT_EQ(forwarder_.stop(std::chrono::seconds(10)), 0);
    EXPECT_EQ(pending_files().size(), 1u);
    cloud_->set_settings({{"audit.waitIntervalSeconds", 1}});
    start_forwarder();
    std::vector<Event> all = events;
    all.push_back({1002, "/Team/late.txt"});
    expect_all_delivered(expected_tally(all));
    EXPECT_EQ(delivered(), expected_tally(all));
}

// Until the appliance holds a token the forwarder waits and asks nothing of
// the cloud; it goes on as soon as one appears.
TEST_F(Forwarder, WaitsForATokenAndGoesOnWhenOneAppears)
{
    setenv("ORVANE_TOKEN_RETRY", "1", 1);
    const struct {
        const char* what;
        std::function<void()> spoil;
    } cases[] = {
        {"no token yet",
         [&] {
             ApplianceIdentity without = identity_;
             without.with_token = false;
             write_identity(root_, conf_dir(), without);
         }},
        {"no database", [&] { fs::remove(conf_dir() + "/config.db"); }},
        {"a database without the table",
         [&] {
             fs::remove(conf_dir() + "/config.db");
             std::ofstream(conf_dir() + "/config.db");  // an empty file is an empty database
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.spoil();
        fs::remove(root_ + "/auditfwd.out");
        const size_t downloads = settings_downloads();
        start_forwarder();
        ASSERT_TRUE(wait_until([&] { return occurrences(log(), "Access token missing, retrying") >= 2; })) << log();
        EXPECT_EQ(settings_downloads(), downloads);
        EXPECT_TRUE(forwarder_.running());
        write_identity(root_, conf_dir(), identity_);
        ASSERT_TRUE(wait_until([&] { return settings_downloads() == downloads + 1; })) << log();
        EXPECT_EQ(forwarder_.stop(), 0);
    }
}

// The files that give the token away are root's alone; the forwarder says
// once at start which of them others may read, and goes on.
TEST_F(Forwarder, TokenFilesOpenToOthersAreNamedOnceAtStart)
{
    const std::string warning = "lets accounts other than root read the access token";
    const std::string token_conf = root_ + "/etc/orvane/token.conf";
    for (const bool open_to_others : {true, false}) {
        SCOPED_TRACE(open_to_others ? "token.conf 0644" : "token.conf 0600");
        const fs::perms root_only = fs::perms::owner_read | fs::perms::owner_write;
        fs::permissions(token_conf,
                        open_to_others ? root_only | fs::perms::group_read | fs::perms::others_read : root_only);
        fs::remove(root_ + "/auditfwd.out");
        const size_t downloads = settings_downloads();
        start_forwarder();
        ASSERT_TRUE(wait_until([&] { return settings_downloads() == downloads + 1; })) << log();
        EXPECT_EQ(occurrences(log(), warning), open_to_others ? 1u : 0u) << log();
        if (open_to_others) {
            EXPECT_NE(log().find(token_conf + " " + warning), std::string::npos) << log();
        }
        EXPECT_EQ(forwarder_.stop(), 0);
    }
}

// Damaged audit files: what can be read of them is delivered, the rest is
// reported, and the forwarder goes on.
TEST_F(Forwarder, DamagedAuditFilesAreReadAsFarAsTheyGo)
{
    // Three frames written by the library, to be spoilt in copies.
    const std::string source_dir = root_ + "/source";
    fs::create_directories(source_dir);
    const std::vector<Event> three = {
        {1001, "/Team/one.txt", 1'700'000'000}, {1001, "/Team/two.txt", 1'700'000'000}, {1001, "/Team/three.txt", 1'700'000'000}};
    write_audit_files(source_dir, three, 3);
    const std::string bytes = read_text_file(files_with_prefix(source_dir, "pending_").at(0));
    std::vector<size_t> starts;  // the offsets of the three frames
    for (size_t at = 0; at < bytes.size();) {
        starts.push_back(at);
        uint32_t size = 0;
        std::memcpy(&size, bytes.data() + at, 4);
        at += 8 + size;
    }
    ASSERT_EQ(starts.size(), 3u);
    std::string wrong_signature = bytes;
    wrong_signature[starts[1] + 4] ^= 0x55;
    const std::string undecodable = bytes.substr(0, starts[1]) + std::string("\x03\0\0\0\x10\x20\x01\x04\xff\xff\xff", 11);
    const std::string huge = bytes.substr(0, starts[1]) + std::string("\xff\xff\xff\x7f\x10\x20\x01\x04", 8) + bytes;

    const struct {
        const char* name;
        std::string content;
        std::vector<std::string> delivered;
        const char* logged;
    } cases[] = {
        {"pending_1_truncated", bytes.substr(0, bytes.size() - 3), {"/Team/one.txt", "/Team/two.txt"}, nullptr},
        {"pending_2_signature", wrong_signature, {"/Team/one.txt", "/Team/three.txt"}, "esig not correct "},
        {"pending_3_undecodable", undecodable, {"/Team/one.txt"}, "Failed to parse events:"},
        {"pending_4_huge_size", huge, {"/Team/one.txt"}, nullptr},
        {"pending_5_garbage", std::string(5000, 'x'), {}, nullptr},
        {"pending_6_empty", "", {}, nullptr},
        // A file of zeros is a frame of another signature every 8 bytes.
        {"pending_7_zeros", std::string(64u << 20, '\0'), {}, "frames with another signature skipped in all"},
        {"pending_8_after_zeros", bytes, {"/Team/one.txt", "/Team/two.txt", "/Team/three.txt"}, nullptr},
    };
    Tally expected;
    for (const auto& c : cases) {
        std::ofstream(audit_dir() + "/" + c.name, std::ios::binary) << c.content;
        for (const std::string& path : c.delivered)
            ++expected[{"alice@acme", path}];
    }
    start_forwarder();
    expect_all_delivered(expected);
    EXPECT_EQ(delivered(), expected);
    for (const auto& c : cases) {
        if (c.logged != nullptr) {
            EXPECT_NE(log().find(c.logged), std::string::npos) << c.name;
        }
    }
    // One line for the spoilt frame, two for the run of zeros.
    const std::string text = log();
    size_t signature_lines = 0;
    for (size_t at = text.find("esig not correct"); at != std::string::npos; at = text.find("esig not correct", at + 1))
        ++signature_lines;
    EXPECT_EQ(signature_lines, 3u);
    EXPECT_TRUE(forwarder_.running());
}

// Start-up faults end the program with the status and message an operator
// needs; none of them crashes it.
TEST_F(Forwarder, StartUpFaultsEndWithAClearMessage)
{
    const struct {
        const char* what;
        std::function<void()> spoil;
        std::vector<std::string> args;
        int status;
        const char* message;
    } cases[] = {
        {"a settings store that is not JSON", [&] { std::ofstream(settings_path()) << "{not json"; },
         {"-cfg_path", ini()}, 1, "Failed to initialize Audit settings: "},
        {"a settings store of the wrong shape", [&] { std::ofstream(settings_path()) << "[1, 2]"; },
         {"-cfg_path", ini()}, 1, "Failed to initialize Audit settings: "},
        {"no configuration file", [] {}, {"--cfg_path=" + root_ + "/missing.conf"}, 1, "Failed to parse config file "},
        {"an unknown option", [] {}, {"-verbose"}, 2, "flag provided but not defined: -verbose"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.spoil();
        std::vector<std::string> argv{AUDITFWD};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        CommandOptions options;
        options.timeout = std::chrono::seconds(30);
        const CommandResult result = run_command(argv, options);
        EXPECT_EQ(result.exit_code, c.status) << result.output;
        EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
        fs::remove(settings_path());
    }
}

// A node of a clustered Samba: it names itself in a header of its uploads
// (the nodes share one client id), and cuts its own mount point of the
// share off the audited paths, wherever config.db says the share is.
TEST_F(Forwarder, ANodeOfAClusterNamesItselfAndCutsItsOwnMountPoint)
{
    std::ofstream(root_ + "/etc/orvane/cluster.conf") << "[CLUSTER]\nmap folder = /m\nnode name = node-b\n";
    std::ofstream(ini(), std::ios::app) << "local_root = /mnt/node-b\n";
    start_forwarder();
    write_audit_files(audit_dir(), {{1001, "/Team/one.txt"}, {1002, "/Team/two.txt"}}, 2, "/mnt/node-b");
    expect_all_delivered({{{"alice@acme", "/Team/one.txt"}, 1}, {{"bob@acme", "/Team/two.txt"}, 1}});
    EXPECT_EQ(delivered(), (Tally{{{"alice@acme", "/Team/one.txt"}, 1}, {{"bob@acme", "/Team/two.txt"}, 1}}));
    for (const json& request : cloud_->requests("/v5/logLocalEvents"))
        EXPECT_NE(std::find(request.at("headers").begin(), request.at("headers").end(),
                            json::array({"Orvane-Node-Name", "node-b"})),
                  request.at("headers").end())
            << request.at("headers");
}

// Each delivered batch and each failed upload shows in the forwarder's
// status file and in orvane-status: what was delivered, the files still
// queued, and the last error until the next delivery clears it.
TEST_F(Forwarder, TheStatusFileShowsDeliveriesAndFailures)
{
    start_forwarder();
    write_audit_files(audit_dir(), {{1001, "/Team/one.txt"}, {1001, "/Team/two.txt"}}, 2);
    ASSERT_TRUE(wait_until([&] { return read_agent_status(status_file()).value("last_delivered", "none") != "none"; }))
        << log();
    AgentHealth h = health();
    EXPECT_NE(h.file.value("last_delivered", "").find(", 2 events from 1 audit file"), std::string::npos) << h.file;
    EXPECT_EQ(h.file.value("queue_length", -1), 0) << h.file;
    EXPECT_EQ(h.file.value("last_error", "?"), "") << h.file;
    EXPECT_EQ(file_mode(status_file()), 0644u);
    EXPECT_EQ(file_mode(root_ + "/var/lib/orvane"), 0755u);
    EXPECT_TRUE(h.shown.value("present", false)) << h.shown;
    EXPECT_EQ(h.shown.value("last_delivered", ""), h.file.value("last_delivered", "?"));
    EXPECT_EQ(h.reason, "") << "a forwarder that delivers is healthy";
    EXPECT_NE(h.line.find("queue 0, last error none"), std::string::npos) << h.line;

    const struct {
        const char* what;
        std::function<void()> fail, mend;
        const char* error;  // the start of the last error
    } cases[] = {
        {"a cloud that refuses every upload", [&] { cloud_->fail_next(1'000'000, {503, {}, false}); },
         [&] { cloud_->fail_next(0); }, "upload refused: the cloud answered 503"},
        {"no cloud", [&] { cloud_->stop(); }, [&] { cloud_->start(); }, "upload failed: POST \""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.fail();
        write_audit_files(audit_dir(), {{1002, std::string("/Team/") + c.what + ".txt"}}, 1);
        ASSERT_TRUE(wait_until([&] { return !read_agent_status(status_file()).value("last_error", "").empty(); }))
            << log();
        h = health();
        EXPECT_EQ(h.file.value("last_error", "").rfind(c.error, 0), 0u) << h.file;
        EXPECT_EQ(h.file.value("queue_length", -1), 1) << "the file is queued again: " << h.file;
        EXPECT_EQ(h.reason, "auditfwd reports: " + h.file.value("last_error", "")) << h.shown;
        EXPECT_NE(h.line.find("last error " + h.file.value("last_error", "")), std::string::npos) << h.line;
        EXPECT_EQ(pending_files().size(), 1u) << "nothing is lost";

        c.mend();
        ASSERT_TRUE(wait_until([&] { return read_agent_status(status_file()).value("last_error", "?").empty(); }))
            << log();
        h = health();
        EXPECT_NE(h.file.value("last_delivered", "").find(", 1 event from 1 audit file"), std::string::npos) << h.file;
        EXPECT_EQ(h.file.value("queue_length", -1), 0) << h.file;
        EXPECT_EQ(h.reason, "");
        EXPECT_TRUE(pending_files().empty());
    }
    EXPECT_TRUE(forwarder_.running());
}

// A status file that cannot be written is logged once and changes nothing
// else: every event is still delivered.
TEST_F(Forwarder, AStatusFileThatCannotBeWrittenStopsNothing)
{
    fs::create_directories(root_ + "/var/lib");
    std::ofstream(root_ + "/var/lib/orvane") << "a file where the folder should be";
    start_forwarder();
    std::vector<Event> events;
    for (int i = 0; i < 3; ++i) {
        const std::vector<Event> one = {{1001, "/Team/s" + std::to_string(i) + ".txt"}};
        write_audit_files(audit_dir(), one, 1);
        events.push_back(one[0]);
        expect_all_delivered(expected_tally(events));
    }
    EXPECT_EQ(delivered(), expected_tally(events));
    EXPECT_EQ(occurrences(log(), "Failed to write the status file"), 1u) << log();
    EXPECT_TRUE(forwarder_.running());
}

// The steps of one cycle, run in this process on the forwarder's classes.
class TransmissionCycle : public Forwarder {
protected:
    // A transmission loop whose settings store holds `local` values.
    std::unique_ptr<auditfwd::Xmit> make_xmit(const std::map<std::string, std::string>& local)
    {
        json store = json::object();
        for (const auto& [key, value] : local) {
            store[key] = value;
            store[key + ".locallyModified"] = "true";
        }
        std::ofstream(settings_path()) << store.dump(4);
        auto settings = auditfwd::AuditSettings::open(settings_path());
        EXPECT_TRUE(settings) << settings.error().text;
        return std::make_unique<auditfwd::Xmit>(conf_dir(), std::move(settings.value()), stop_);
    }

    // An audit file of `events` with the given modification time.
    std::string audit_file(const std::vector<Event>& events, time_t mtime)
    {
        const std::string scratch = root_ + "/scratch";
        fs::remove_all(scratch);
        fs::create_directories(scratch);
        write_audit_files(scratch, events, events.size());
        const std::string name = audit_dir() + "/pending_" + std::to_string(mtime);
        fs::rename(files_with_prefix(scratch, "pending_").at(0), name);
        const timespec times[2] = {{mtime, 0}, {mtime, 0}};
        utimensat(AT_FDCWD, name.c_str(), times, 0);
        return name;
    }

    cloud::StopSignal stop_;
};

// At the queue limit the oldest queued file is deleted to make room.
TEST_F(TransmissionCycle, TheQueueLimitEvictsTheOldestFile)
{
    auto xmit = make_xmit({{"audit.maxPendingFiles", "2"}});
    const std::string at10 = audit_file({{1001, "/Team/ten.txt"}}, 10);
    const std::string at30 = audit_file({{1001, "/Team/thirty.txt"}}, 30);
    const std::string at20 = audit_file({{1001, "/Team/twenty.txt"}}, 20);
    for (const std::string& file : {at10, at30, at20})
        xmit->add_file(file);
    EXPECT_FALSE(fs::exists(at10));
    EXPECT_EQ(xmit->pending(), 2u);

    xmit->process_audit_files(xmit->take_files());
    EXPECT_EQ(delivered(), (Tally{{{"alice@acme", "/Team/thirty.txt"}, 1}, {{"alice@acme", "/Team/twenty.txt"}, 1}}));
    EXPECT_TRUE(pending_files().empty());
}

// A cycle of three files whose cache fills during the second: the forced
// upload is delivered, the final one fails. The first file is gone, the
// other two are queued again, and the next cycle sends only what was not
// delivered, so every event counts once.
TEST_F(TransmissionCycle, AFailedUploadAfterAForcedOneSendsEachEventOnce)
{
    auto xmit = make_xmit({{"audit.skipEventCacheMaxSize", "6"}});
    std::vector<Event> a, b, c;
    for (int i = 0; i < 4; ++i) {
        a.push_back({1001, "/Team/a" + std::to_string(i) + ".txt"});
        b.push_back({1001, "/Team/b" + std::to_string(i) + ".txt"});
    }
    for (int i = 0; i < 3; ++i)
        c.push_back({1001, "/Team/c" + std::to_string(i) + ".txt"});
    const std::string fa = audit_file(a, 100), fb = audit_file(b, 200), fc = audit_file(c, 300);
    for (const std::string& file : {fa, fb, fc})
        xmit->add_file(file);

    // The final upload of the cycle fails: it is planned during the pause
    // that follows the forced one.
    std::thread planner([&] {
        if (wait_until([&] { return cloud_->stats().at("accepted") == 1; }))
            cloud_->fail_next(1);
    });
    xmit->process_audit_files(xmit->take_files());
    planner.join();
    EXPECT_EQ(cloud_->stats().at("failed"), 1);
    EXPECT_FALSE(fs::exists(fa));
    EXPECT_TRUE(fs::exists(fb));
    EXPECT_TRUE(fs::exists(fc));
    EXPECT_EQ(xmit->pending(), 2u);
    EXPECT_EQ(xmit->cache().cache_len(), 0u);

    xmit->process_audit_files(xmit->take_files());
    std::vector<Event> all = a;
    all.insert(all.end(), b.begin(), b.end());
    all.insert(all.end(), c.begin(), c.end());
    EXPECT_EQ(delivered(), expected_tally(all));
    EXPECT_TRUE(pending_files().empty());
}

}  // namespace
