// The reporting agent as it runs on the appliance: the real program with
// its configuration, its event database and its log under ORVANE_ROOT, the
// cloud stand-in over TLS at the tenant's host, a message bus of the test's
// own with the systemd stand-in, and small scripts first on PATH that play
// the outputs of last, df, ntpq and dpkg-query.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent_health.h"
#include "cloud/sqlite.h"
#include "cloud_fixture.h"
#include "private_bus.h"
#include "process.h"
#include "reporting/event_db.h"
#include "text_file.h"
#include "wait.h"

using namespace orvane;
using namespace orvane::test;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

uint64_t now_seconds()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// A command that prints the file play/<name> under the root, or fails
// when there is none.
constexpr const char* kPlayer = "#!/bin/bash\nf=\"$ORVANE_ROOT/play/$(basename \"$0\")\"\n[ -f \"$f\" ] || exit 1\ncat \"$f\"\n";

// ntpq: one reading per call, from play/ntpq.<n>, the last one repeated.
constexpr const char* kNtpq =
    "#!/bin/bash\nc=\"$ORVANE_ROOT/play/ntpq.count\"\nn=$(( $(cat \"$c\" 2>/dev/null || echo 0) + 1 ))\n"
    "echo $n > \"$c\"\nwhile [ $n -gt 1 ] && [ ! -f \"$ORVANE_ROOT/play/ntpq.$n\" ]; do n=$((n - 1)); done\n"
    "[ -f \"$ORVANE_ROOT/play/ntpq.$n\" ] || exit 1\ncat \"$ORVANE_ROOT/play/ntpq.$n\"\n";

struct Reported {
    std::string module, event, datetime;
    std::map<std::string, std::string> properties;
};

class ReportingAgent : public testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/ov-reporting-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        saved_path_ = std::getenv("PATH");
        setenv("ORVANE_ROOT", root_.c_str(), 1);
        setenv("ORVANE_HTTP_TIMEOUT", "3", 1);
        setenv("ORVANE_NET_INTERFACE", "none0", 1);  // no address: no event for ten polls
        setenv("PATH", (root_ + "/bin:" + saved_path_).c_str(), 1);
        for (const char* dir : {"bin", "play", "var/lib", "etc/orvane", "orvane/.core", "orvane/.reporting",
                                "orchestrator"})
            fs::create_directories(root_ + "/" + dir);
        for (const char* name : {"last", "df", "dpkg-query"})
            write_script(name, kPlayer);
        write_script("ntpq", kNtpq);
        play("dpkg-query", "3.0.0-1");

        cloud_ = std::make_unique<CloudStandIn>(root_ + "/cloud");
        setenv("ORVANE_CA_BUNDLE", cloud_->ca_bundle().c_str(), 1);
        ApplianceIdentity identity;
        identity.url = cloud_->server_url();
        write_identity(root_, root_ + "/orvane/.conf", identity);
        configure({});
    }

    void TearDown() override
    {
        agent_.stop();
        cloud_.reset();
        for (const char* name : {"ORVANE_ROOT", "ORVANE_HTTP_TIMEOUT", "ORVANE_CA_BUNDLE", "ORVANE_NET_INTERFACE",
                                 "DBUS_SYSTEM_BUS_ADDRESS"})
            unsetenv(name);
        setenv("PATH", saved_path_.c_str(), 1);
        if (HasFailure())
            std::cerr << "agent output:\n" << output() << "\n";
        fs::remove_all(root_);
    }

    void write_script(const std::string& name, const std::string& text)
    {
        const std::string path = root_ + "/bin/" + name;
        std::ofstream(path) << text;
        fs::permissions(path, fs::perms::owner_all);
    }
    void play(const std::string& name, const std::string& output) { std::ofstream(root_ + "/play/" + name) << output; }

    void configure(const std::vector<std::string>& units, uint64_t report_interval = 1)
    {
        std::string list;
        for (const std::string& u : units)
            list += (list.empty() ? "" : ", ") + u;
        std::ofstream(root_ + "/etc/orvane/reporting.yaml")
            << "db:\n  events: " << db_path() << "\nreport:\n  interval: " << report_interval
            << "\npoll:\n  services: [" << list << "]\n  interval: 1\n  ntp_threshold: 60\nlog:\n  level: Debug\n";
    }

    std::string db_path() const { return root_ + "/var/lib/orvane-reporting/device_events.db"; }
    std::string output() const { return read_text_file(root_ + "/reporting.out"); }
    bool said(const std::string& text) const { return output().find(text) != std::string::npos; }

    void start() { agent_ = BackgroundProcess({REPORTING}, root_ + "/reporting.out"); }
    void kill_agent()
    {
        ::kill(agent_.pid(), SIGKILL);
        agent_.stop();
    }

    // Stores events as the agent's main loop does, while the agent is not
    // running.
    void store(uint64_t first, uint64_t count, bool with_mark_zero)
    {
        fs::create_directories(fs::path(db_path()).parent_path());
        auto db = reporting::EventDB::open(db_path());
        ASSERT_TRUE(db.ok()) << db.error().text;
        for (uint64_t i = first; i < first + count; ++i)
            ASSERT_TRUE(db.value()->store_event({"test", "e" + std::to_string(i), 1'600'000'000 + i, {}}).ok());
        if (with_mark_zero) {
            ASSERT_TRUE(db.value()->store_device_info("last_sent_event", "0").ok());
        }
    }

    // A value of the agent's "info" table, read as an operator would.
    std::string info(const std::string& key) const
    {
        for (int attempt = 0; attempt < 50; ++attempt) {
            auto db = cloud::Database::open_read_only(db_path());
            if (!db)
                return "";
            sqlite3_busy_timeout(db.value().handle(), 1000);
            auto stmt = db.value().prepare("SELECT value FROM info WHERE key = ?");
            if (!stmt || !stmt.value().bind(1, key))
                continue;
            auto row = stmt.value().step();
            if (row)
                return row.value() ? stmt.value().text(0) : "";
        }
        return "";
    }

    std::vector<std::string> stored_names() const { return stored("name"); }

    // One column of the stored events, in storage order.
    std::vector<std::string> stored(const std::string& column) const
    {
        std::vector<std::string> names;
        auto db = cloud::Database::open_read_only(db_path());
        if (!db)
            return names;
        sqlite3_busy_timeout(db.value().handle(), 1000);
        auto stmt = db.value().prepare("SELECT " + column + " FROM events ORDER BY rowid");
        for (;;) {
            if (!stmt)
                break;
            auto row = stmt.value().step();
            if (!row || !row.value())
                break;
            names.push_back(stmt.value().text(0));
        }
        return names;
    }

    // The reports the cloud accepted, one list of events per request.
    std::vector<std::vector<Reported>> reports() const
    {
        std::vector<std::vector<Reported>> out;
        for (const json& request : cloud_->requests("/events")) {
            std::vector<Reported> batch;
            for (const json& e : request.at("json").at("events"))
                batch.push_back({e.at("module"), e.at("event"), e.at("event_datetime"),
                                 e.at("properties").get<std::map<std::string, std::string>>()});
            out.push_back(std::move(batch));
        }
        return out;
    }
    std::vector<std::string> reported_names() const
    {
        std::vector<std::string> names;
        for (const auto& batch : reports())
            for (const Reported& e : batch)
                names.push_back(e.event);
        return names;
    }

    std::string status_file() const { return root_ + "/var/lib/orvane/reporting.status.json"; }
    AgentHealth health() const { return agent_health(ORVANE_STATUS, "reporting", status_file(), root_); }

    std::string root_;
    std::string saved_path_;
    std::unique_ptr<CloudStandIn> cloud_;
    BackgroundProcess agent_;
};

std::vector<std::string> names(uint64_t first, uint64_t count)
{
    std::vector<std::string> out;
    for (uint64_t i = first; i < first + count; ++i)
        out.push_back("e" + std::to_string(i));
    return out;
}

}  // namespace

// Stored events leave in batches of 100 in storage order, with the mark
// stored after each; a batch the cloud does not take (an error status, a
// status that is not one of 200, 202 and 204, a cut connection) is sent
// again whole at the next tick.
TEST_F(ReportingAgent, BatchesOfAHundredInStorageOrderAndAFailedOneAgainWhole)
{
    struct Case {
        const char* name;
        int failures;
        CloudStandIn::Failure failure;
    } cases[] = {
        {"a cloud that takes every batch", 0, {}},
        {"503", 1, {503, {}, false}},
        {"201", 1, {201, {}, false}},
        {"a cut connection", 1, {503, {}, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_ + "/var/lib/orvane-reporting");
        cloud_->stop();
        fs::remove(root_ + "/cloud/requests.jsonl");
        cloud_->start();
        store(1, 250, true);
        if (c.failures > 0)
            cloud_->fail_next(c.failures, c.failure);
        start();
        ASSERT_TRUE(wait_until([&] { return info("last_sent_event") == "250"; })) << info("last_sent_event");
        std::vector<size_t> sizes;
        for (const auto& batch : reports())
            sizes.push_back(batch.size());
        EXPECT_EQ(sizes, (std::vector<size_t>{100, 100, 50}));
        EXPECT_EQ(reported_names(), names(1, 250));
        EXPECT_EQ(cloud_->stats().value("failed", 0), c.failures);
        if (c.failures > 0) {
            EXPECT_TRUE(said("Error sending events: Failed to send data"));
        }
        EXPECT_EQ(reports().front().front().datetime, "2020-09-13T12:26:41Z");
        EXPECT_EQ(agent_.stop(), 0);
    }
}

// Each delivered batch and each failed one shows in the agent's status file
// and in orvane-status: the last batch, the events not yet reported, and
// the last error until the next delivery clears it.
TEST_F(ReportingAgent, TheStatusFileShowsDeliveriesAndFailures)
{
    struct Case {
        const char* name;
        std::function<void()> fail, mend;
        const char* error;  // the start of the last error
    } cases[] = {
        {"a cloud that refuses every batch", [&] { cloud_->fail_next(1'000'000, {503, {}, false}); },
         [&] { cloud_->fail_next(0); }, "Error sending events: Failed to send data. Response code: 503"},
        {"no cloud", [&] { cloud_->stop(); }, [&] { cloud_->start(); },
         "Error sending events: Failed to send data: POST \""},
    };
    store(1, 150, true);
    start();
    ASSERT_TRUE(wait_until([&] { return info("last_sent_event") == "150"; })) << info("last_sent_event");
    AgentHealth h = health();
    EXPECT_NE(h.file.value("last_delivered", "").find(", 50 events"), std::string::npos) << h.file;
    EXPECT_EQ(h.file.value("queue_length", -1), 0) << h.file;
    EXPECT_EQ(h.file.value("last_error", "?"), "") << h.file;
    EXPECT_EQ(file_mode(status_file()), 0644u);
    EXPECT_EQ(h.shown.value("last_delivered", ""), h.file.value("last_delivered", "?")) << h.shown;
    EXPECT_EQ(h.reason, "") << "an agent that delivers is healthy";
    EXPECT_NE(h.line.find("queue 0, last error none"), std::string::npos) << h.line;
    EXPECT_EQ(agent_.stop(), 0);

    uint64_t stored = 150;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.fail();
        store(stored + 1, 3, false);
        stored += 3;
        start();
        ASSERT_TRUE(wait_until([&] { return !read_agent_status(status_file()).value("last_error", "").empty(); }))
            << output();
        h = health();
        EXPECT_EQ(h.file.value("last_error", "").rfind(c.error, 0), 0u) << h.file;
        EXPECT_EQ(h.file.value("queue_length", -1), 3) << "the events not yet reported: " << h.file;
        EXPECT_EQ(h.reason, "reporting reports: " + h.file.value("last_error", "")) << h.shown;
        EXPECT_NE(h.line.find("last error " + h.file.value("last_error", "")), std::string::npos) << h.line;

        c.mend();
        ASSERT_TRUE(wait_until([&] { return info("last_sent_event") == std::to_string(stored); }));
        ASSERT_TRUE(wait_until([&] { return read_agent_status(status_file()).value("last_error", "?").empty(); }));
        h = health();
        EXPECT_NE(h.file.value("last_delivered", "").find(", 3 events"), std::string::npos) << h.file;
        EXPECT_EQ(h.file.value("queue_length", -1), 0) << h.file;
        EXPECT_EQ(h.reason, "");
        EXPECT_EQ(agent_.stop(), 0);
    }
}

// Killed at any moment and started again, the agent reports every event;
// only the batch that was in flight may arrive twice.
TEST_F(ReportingAgent, AKilledAgentLosesNothingWhenStartedAgain)
{
    store(1, 700, true);
    cloud_->fail_next(3, {503, std::chrono::milliseconds(400), false});
    start();
    ASSERT_TRUE(wait_until([&] { return reported_names().size() >= 200; }));
    kill_agent();
    start();
    ASSERT_TRUE(wait_until([&] { return info("last_sent_event") == "700"; }));
    const std::vector<std::string> got = reported_names();
    std::map<std::string, int> seen;
    for (const std::string& n : got)
        ++seen[n];
    EXPECT_EQ(seen.size(), 700u) << "every event arrived";
    EXPECT_LE(got.size(), 800u) << "at most one batch twice";
}

// Without a stored mark the agent starts after the events stored so far
// and stores that mark at once: an event stored before a later restart is
// still reported.
TEST_F(ReportingAgent, TheFirstMarkIsStoredAtOnce)
{
    store(1, 5, false);
    configure({}, 3600);  // no report tick before the restart
    start();
    ASSERT_TRUE(wait_until([&] { return info("last_sent_event") == "5"; }));
    EXPECT_EQ(agent_.stop(), 0);
    store(6, 1, false);
    configure({});
    start();
    ASSERT_TRUE(wait_until([&] { return !reported_names().empty(); }));
    EXPECT_EQ(reported_names(), names(6, 1));
}

// Each source of events becomes a stored and reported event, with the
// additional properties.
TEST_F(ReportingAgent, EverySourceBecomesAStoredAndReportedEvent)
{
    setenv("ORVANE_NET_INTERFACE", "lo", 1);
    PrivateBus bus({{"orvane.service", "active", 1'000'000}});
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
    configure({"orvane.service"});
    play("last",
         "reboot   system boot  6.1.0-18-amd64   2021-03-04T05:06:07+00:00   still running\n"
         "shutdown system down  6.1.0-18-amd64   2021-03-04T05:00:00+00:00 - 2021-03-04T05:06:07+00:00  (00:06)\n");
    play("df", "Filesystem\n/dev/vda1\n");
    // the clock 100 s ahead of the expected one at the second reading,
    // with a new reference time
    const uint64_t ntp = 2208988800ull + 1'700'000'000ull;
    const auto reading = [](uint64_t ref, uint64_t clock) {
        char text[160];
        std::snprintf(text, sizeof text, "reftime=%llx.00000000  Tue, Nov 14 2023,\nclock=%llx.1234abcd  Tue,\n",
                      static_cast<unsigned long long>(ref), static_cast<unsigned long long>(clock));
        return std::string(text);
    };
    play("ntpq.1", reading(ntp, ntp + 50));
    play("ntpq.2", reading(ntp + 200, ntp + 50 + 1 + 100));
    std::ofstream(root_ + "/orvane/.reporting/b-invalid.json") << R"({"module":"x","event":"y","extra":1})";
    std::ofstream(root_ + "/orvane/.reporting/a-valid.json")
        << R"({"module":"sync","event":"sync_failed","event_datetime":1614834367,"properties":{"os_version":"mine"}})";
    start();
    ASSERT_TRUE(wait_until([&] { return said("Start polling IP address change"); }));

    const uint64_t later = now_seconds() + 2;
    std::ofstream(root_ + "/orchestrator/.update_status.json")
        << R"({"status":"update_installed","version":"3.1.0","component":"zlm","timestamp":)" << later << "}";
    bus.set_unit_state("orvane.service", "failed", later * 1'000'000);

    const std::vector<std::string> expected{"system_boot",   "system_shutdown",     "sync_failed",
                                            "ip_address_changed", "ntp_time_change", "update_installed",
                                            "core_dump_found",    "state_changed"};
    const auto has_all = [&](const std::vector<std::string>& got) {
        for (const std::string& name : expected)
            if (std::find(got.begin(), got.end(), name) == got.end())
                return false;
        return true;
    };
    // The core folder is watched from the first check after the start
    // (within 5 s); a file created before that is not seen.
    int cores = 0;
    const auto core_seen = [&] {
        const auto stored = stored_names();
        if (std::find(stored.begin(), stored.end(), "core_dump_found") != stored.end())
            return true;
        std::ofstream(root_ + "/orvane/.core/core.smbd." + std::to_string(++cores)) << "core";
        return false;
    };
    ASSERT_TRUE(wait_until(core_seen)) << "no core file was reported";
    ASSERT_TRUE(wait_until([&] { return has_all(stored_names()) && has_all(reported_names()); }))
        << testing::PrintToString(stored_names()) << " reported " << testing::PrintToString(reported_names());

    std::map<std::string, Reported> by_name;
    for (const auto& batch : reports())
        for (const Reported& e : batch)
            by_name[e.event] = e;
    EXPECT_EQ(by_name["system_boot"].properties.at("boot_partition"), "/dev/vda1");
    EXPECT_EQ(by_name["system_boot"].datetime, "2021-03-04T05:06:07Z");
    EXPECT_EQ(by_name["system_shutdown"].datetime, "2021-03-04T05:00:00Z");
    EXPECT_EQ(by_name["sync_failed"].properties.at("os_version"), "mine") << "the event's own property wins";
    EXPECT_EQ(by_name["sync_failed"].module, "sync");
    EXPECT_EQ(by_name["ip_address_changed"].properties.at("ip"), "127.0.0.1");
    EXPECT_EQ(by_name["ntp_time_change"].properties.at("time_shift"), "100");
    EXPECT_EQ(by_name["ntp_time_change"].datetime, "2023-11-14T22:13:20Z") << "dated at the previous reference time";
    EXPECT_EQ(by_name["update_installed"].module, "zlm");
    EXPECT_EQ(by_name["update_installed"].properties.at("version"), "3.1.0");
    EXPECT_EQ(by_name["core_dump_found"].properties.at("file").rfind(root_ + "/orvane/.core/core.smbd.", 0), 0u);
    EXPECT_EQ(by_name["state_changed"].module, "orvane.service");
    EXPECT_EQ(by_name["state_changed"].properties.at("state"), "failed");
    for (const auto& [name, e] : by_name) {
        EXPECT_EQ(e.properties.at("client_version"), "3.0.0-1") << name;
        EXPECT_FALSE(e.properties.at("os_long_version").empty()) << name;
    }
    EXPECT_TRUE(said("Failed to read event file " + root_ + "/orvane/.reporting/b-invalid.json"));
    EXPECT_TRUE(fs::is_empty(root_ + "/orvane/.reporting")) << "read files are deleted, valid or not";
    const std::vector<std::string> reported = reported_names();
    EXPECT_EQ(std::count(reported.begin(), reported.end(), "state_changed"), 1)
        << "the unit's change before the start is not an event";
}

// A dropped event file goes only once its event is stored: while the
// database refuses the event, the file stays (a crash then loses nothing),
// and once the database takes it the event is stored once and the file goes.
TEST_F(ReportingAgent, ADroppedEventFileGoesOnlyOnceItsEventIsStored)
{
    configure({}, 3600);
    start();
    ASSERT_TRUE(wait_until([&] { return said("Start polling Tebrix events"); }));
    auto holder = cloud::Database::open_read_write(db_path());
    ASSERT_TRUE(holder.ok());
    ASSERT_TRUE(holder.value().execute("BEGIN EXCLUSIVE").ok());  // every write waits, then fails
    const std::string file = root_ + "/orvane/.reporting/held.json";
    std::ofstream(file) << R"({"module":"sync","event":"held","event_datetime":1614834367,"properties":{}})";
    ASSERT_TRUE(wait_until([&] { return said("Error during event storing"); }, std::chrono::seconds(30))) << output();
    EXPECT_TRUE(fs::exists(file)) << "deleted before its event was stored";
    ASSERT_TRUE(holder.value().execute("COMMIT").ok());
    ASSERT_TRUE(wait_until([&] { return !fs::exists(file); }, std::chrono::seconds(30))) << output();
    const std::vector<std::string> stored = stored_names();
    EXPECT_EQ(std::count(stored.begin(), stored.end(), "held"), 1);
    EXPECT_EQ(agent_.stop(), 0);
}

// On a node of a cluster the drop folder is shared with the other nodes'
// agents: a file is read only by the agent that claimed it, once; another
// node's claim is left alone, this node's own earlier claim is read again,
// and every event carries the node's name.
TEST_F(ReportingAgent, ANodeOfAClusterReadsOnlyTheFilesItClaimed)
{
    std::ofstream(root_ + "/etc/orvane/cluster.conf") << "[CLUSTER]\nmap folder = /m\nnode name = node-a\n";
    configure({}, 3600);
    const auto event = [](const char* name) {
        return std::string(R"({"module":"sync","event":")") + name + R"(","event_datetime":1614834367,"properties":{}})";
    };
    const std::string folder = root_ + "/orvane/.reporting";
    struct File {
        const char* name;
        const char* event;
        bool read;  // stored, and the file gone
    } files[] = {
        {"fresh.json", "fresh", true},
        {".claimed.node-a.earlier.json", "earlier", true},
        {".claimed.node-b.theirs.json", "theirs", false},
    };
    for (const File& f : files)
        std::ofstream(folder + "/" + f.name) << event(f.event);
    start();
    ASSERT_TRUE(wait_until([&] {
        const auto stored = stored_names();
        return std::count(stored.begin(), stored.end(), "fresh") == 1 &&
               std::count(stored.begin(), stored.end(), "earlier") == 1;
    })) << output();
    const std::vector<std::string> names = stored_names();
    for (const File& f : files) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(std::count(names.begin(), names.end(), f.event), f.read ? 1 : 0);
        EXPECT_NE(fs::exists(folder + "/" + f.name), f.read);
    }
    EXPECT_FALSE(fs::exists(folder + "/.claimed.node-a.fresh.json")) << "its claim goes once the event is stored";
    for (const std::string& properties : stored("properties"))
        EXPECT_NE(properties.find(R"("node_name":"node-a")"), std::string::npos) << properties;
    EXPECT_EQ(agent_.stop(), 0);
}

// Every stop signal ends the agent in order with status 0.
TEST_F(ReportingAgent, StopSignalsEndItWithStatusZero)
{
    struct Case {
        int signum;
        const char* name;
    } cases[] = {{SIGHUP, "hangup"}, {SIGINT, "interrupt"}, {SIGQUIT, "quit"}, {SIGTERM, "terminated"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(root_ + "/reporting.out");
        start();
        ASSERT_TRUE(wait_until([&] { return said("Start events reporting loop"); }));
        ASSERT_EQ(::kill(agent_.pid(), c.signum), 0);
        ASSERT_TRUE(wait_until([&] { return said("msg=Stopped."); }));
        EXPECT_TRUE(said(std::string("msg=\"") + c.name + " signal received. Stopping...\""));
        EXPECT_EQ(agent_.stop(), 0);
    }
    EXPECT_NE(read_text_file(root_ + "/var/log/orvane_reporting.log").find("msg=Stopped."), std::string::npos)
        << "the log file has the lines too";
}
