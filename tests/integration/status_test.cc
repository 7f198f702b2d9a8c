// orvane-status against the real daemon: healthy with a daemon and a map in
// force, and each degraded state when the test makes it (no map, the daemon
// stopped, an audit backlog, a full staging buffer, an agent that reports
// an error), with its reason in the text and in the JSON form; the same
// state as Prometheus metrics, checked against the text format by a small
// parser of its own; the sample collector unit's command and capabilities;
// the command line.
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "daemon_test.h"
#include "send_event.h"
#include "orvane/events.h"
#include "test_maps.h"
#include "test_users.h"
#include "text_file.h"
#include "vfs_event.pb-c.h"

using namespace orvane::test;
namespace fs = std::filesystem;

namespace {

struct Seen {
    int exit_code = -1;
    std::string text;
    nlohmann::json json;
};

class StatusTest : public DaemonTest {
protected:
    Seen status()
    {
        Seen s;
        const CommandResult text = run_command({ORVANE_STATUS});
        const CommandResult json = run_command({ORVANE_STATUS, "--json"});
        EXPECT_EQ(text.exit_code, json.exit_code) << text.output;
        s.exit_code = text.exit_code;
        s.text = text.output;
        s.json = nlohmann::json::parse(json.output, nullptr, false);
        EXPECT_FALSE(s.json.is_discarded()) << "not JSON:\n" << json.output;
        return s;
    }

    bool publish(int generation)
    {
        const auto [size, data] = share_pair(generation);
        const auto [size_path, data_path] = sandbox->write_pair("map" + std::to_string(generation), size, data);
        if (!sandbox->send_load(size_path, data_path))
            return false;
        const bool in_force = SweeperSandbox::wait_for([&] {
            return run_command({ORVANE_STATUS, "--json"}).output.find("\"name\": \"map" + std::to_string(generation)) !=
                   std::string::npos;
        });
        if (!in_force)
            ADD_FAILURE() << status().text;
        return in_force;
    }
};

// Says `words` and exits with `code`.
void expect(const Seen& s, int code, const std::string& words)
{
    EXPECT_EQ(s.exit_code, code) << s.text;
    EXPECT_NE(s.text.find(words), std::string::npos) << "no \"" << words << "\" in\n" << s.text;
    bool in_json = false;
    for (const auto& r : s.json.value("reasons", nlohmann::json::array()))
        in_json = in_json || r.get<std::string>().find(words) != std::string::npos;
    if (code != 0) {
        EXPECT_TRUE(in_json) << s.json.dump(2);
    }
}

// Prometheus's text format (0.0.4) as node exporter's textfile collector
// reads it, and what orvane-status promises beyond it: every family has a
// HELP and a TYPE before its first sample, its lines are together, every
// sample belongs to a declared family, no series twice, values are numbers,
// no time stamps (the collector refuses them), every name starts orvane_,
// and no family is declared without a sample.
struct Exposition {
    std::map<std::string, double> series;  // name{label="value",...} (labels sorted) to value
    std::vector<std::string> faults;

    bool has(const std::string& key) const { return series.count(key) != 0; }
    // The value of a series, or nothing when it is not there.
    std::optional<long long> value(const std::string& key) const
    {
        const auto it = series.find(key);
        if (it == series.end())
            return std::nullopt;
        return static_cast<long long>(it->second);
    }
    // Every series of the family `name`.
    size_t count(const std::string& name) const
    {
        size_t n = 0;
        for (const auto& [key, v] : series)
            n += key == name || key.rfind(name + "{", 0) == 0;
        return n;
    }
};

Exposition parse_exposition(const std::string& text)
{
    Exposition e;
    auto fault = [&](size_t line, const std::string& what) {
        e.faults.push_back("line " + std::to_string(line) + ": " + what);
    };
    const std::regex name_re("[a-zA-Z_:][a-zA-Z0-9_:]*");
    const std::regex label_re("[a-zA-Z_][a-zA-Z0-9_]*");
    struct Family {
        std::string type;
        bool help = false;
        size_t samples = 0;
    };
    std::map<std::string, Family> families;
    std::set<std::string> closed;  // families whose lines have ended
    std::string current;
    auto enter = [&](size_t n, const std::string& family) {
        if (family == current)
            return;
        if (closed.count(family) != 0)
            fault(n, "the lines of " + family + " are not together");
        if (!current.empty())
            closed.insert(current);
        current = family;
    };
    if (!text.empty() && text.back() != '\n')
        fault(0, "the text does not end with a line feed");
    std::istringstream in(text);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) {
        ++n;
        if (line.empty())
            continue;
        if (line[0] == '#') {
            std::istringstream words(line.substr(1));
            std::string keyword, name;
            words >> keyword >> name;
            if (keyword != "HELP" && keyword != "TYPE")
                continue;  // a plain comment
            if (!std::regex_match(name, name_re)) {
                fault(n, "bad metric name in " + line);
                continue;
            }
            enter(n, name);
            Family& f = families[name];
            if (keyword == "HELP") {
                if (f.help)
                    fault(n, "a second HELP for " + name);
                f.help = true;
                continue;
            }
            std::string type, more;
            words >> type;
            if (type != "counter" && type != "gauge" && type != "histogram" && type != "summary" && type != "untyped")
                fault(n, "unknown type in " + line);
            if (!f.type.empty())
                fault(n, "a second TYPE for " + name);
            if (f.samples != 0)
                fault(n, "TYPE after a sample of " + name);
            if (words >> more)
                fault(n, "words after the type in " + line);
            f.type = type;
            continue;
        }
        // name{label="value",...} value
        size_t at = 0;
        while (at < line.size() && line[at] != '{' && line[at] != ' ')
            ++at;
        const std::string name = line.substr(0, at);
        if (!std::regex_match(name, name_re)) {
            fault(n, "bad metric name in " + line);
            continue;
        }
        std::map<std::string, std::string> labels;
        bool bad = false;
        if (at < line.size() && line[at] == '{') {
            ++at;
            while (!bad && at < line.size() && line[at] != '}') {
                const size_t eq = line.find('=', at);
                if (eq == std::string::npos || eq + 1 >= line.size() || line[eq + 1] != '"') {
                    bad = true;
                    break;
                }
                const std::string label = line.substr(at, eq - at);
                std::string value;
                size_t i = eq + 2;
                for (; i < line.size() && line[i] != '"'; ++i) {
                    if (line[i] == '\\' && i + 1 < line.size()) {
                        const char c = line[++i];
                        if (c != '\\' && c != '"' && c != 'n')
                            bad = true;
                        value += c == 'n' ? '\n' : c;
                    } else {
                        value += line[i];
                    }
                }
                if (i >= line.size() || !std::regex_match(label, label_re) || !labels.emplace(label, value).second) {
                    bad = true;
                    break;
                }
                at = i + 1;
                if (at < line.size() && line[at] == ',')
                    ++at;
            }
            if (bad || at >= line.size() || line[at] != '}') {
                fault(n, "bad labels in " + line);
                continue;
            }
            ++at;
        }
        std::istringstream rest(line.substr(at));
        std::string value, timestamp;
        rest >> value;
        char* end = nullptr;
        const double v = std::strtod(value.c_str(), &end);
        if (value.empty() || end == nullptr || *end != '\0')
            fault(n, "the value is not a number in " + line);
        if (rest >> timestamp)
            fault(n, "a time stamp (or more) after the value in " + line);
        // The family: the name itself, or a histogram's or summary's
        // family for its _bucket, _sum and _count series.
        std::string family = name;
        if (families.count(family) == 0 || families[family].type.empty()) {
            for (const char* suffix : {"_bucket", "_sum", "_count"}) {
                const std::string sfx = suffix;
                if (name.size() > sfx.size() && name.compare(name.size() - sfx.size(), sfx.size(), sfx) == 0) {
                    const std::string base = name.substr(0, name.size() - sfx.size());
                    if (families.count(base) != 0 &&
                        (families[base].type == "histogram" || families[base].type == "summary"))
                        family = base;
                }
            }
        }
        if (families.count(family) == 0 || families[family].type.empty()) {
            fault(n, name + " belongs to no family declared before it");
            continue;
        }
        enter(n, family);
        ++families[family].samples;
        if (name.rfind("orvane_", 0) != 0)
            fault(n, name + " does not start with orvane_");
        std::string key = name;
        if (!labels.empty()) {
            key += '{';
            const char* comma = "";
            for (const auto& [label, lv] : labels) {
                key += comma + label + "=\"" + lv + "\"";
                comma = ",";
            }
            key += '}';
        }
        if (!e.series.emplace(key, v).second)
            fault(n, "a second sample of " + key);
    }
    for (const auto& [name, f] : families) {
        if (!f.help)
            fault(0, name + " has no HELP");
        if (f.samples == 0)
            fault(0, name + " is declared without a sample");
    }
    return e;
}

// The checker itself must see each fault: a parser that accepts anything
// would make every check below pass.
TEST(PrometheusChecker, FindsEachFaultOfTheFormat)
{
    const std::string ok = "# HELP orvane_a A.\n# TYPE orvane_a gauge\norvane_a{x=\"1\"} 1\norvane_a{x=\"2\"} 2.5\n";
    const Exposition good = parse_exposition(ok);
    EXPECT_TRUE(good.faults.empty()) << good.faults.front();
    EXPECT_EQ(good.value("orvane_a{x=\"1\"}"), 1);
    const struct {
        const char* text;
        const char* fault;
    } cases[] = {
        {"orvane_a 1\n", "belongs to no family"},
        {"# HELP orvane_a A.\norvane_a 1\n", "belongs to no family"},
        {"# HELP orvane_a A.\n# TYPE orvane_a gauge\norvane_a 1\n# TYPE orvane_a gauge\n", "a second TYPE"},
        {"# HELP orvane_a A.\n# TYPE orvane_a gauge\norvane_a 1\norvane_a 2\n", "a second sample"},
        {"# HELP orvane_a A.\n# TYPE orvane_a gauge\norvane_a{x=\"1\",y=\"2\"} 1\norvane_a{y=\"2\",x=\"1\"} 1\n",
         "a second sample"},
        {"# HELP orvane_a A.\n# TYPE orvane_a gauge\norvane_a one\n", "not a number"},
        {"# HELP orvane_a A.\n# TYPE orvane_a gauge\norvane_a\n", "not a number"},
        {"# HELP orvane_a A.\n# TYPE orvane_a gauge\norvane_a 1 1700000000000\n", "time stamp"},
        {"# HELP orvane_a A.\n# TYPE orvane_a gauge\norvane_a{x=1} 1\n", "bad labels"},
        {"# HELP orvane_a A.\n# TYPE orvane_a gauge\norvane_a{x=\"1} 1\n", "bad labels"},
        {"# HELP orvane_a A.\n# TYPE orvane_a gauge\norvane_a{x=\"1\",x=\"2\"} 1\n", "bad labels"},
        {"# HELP orvane_a A.\n# TYPE orvane_a speed\norvane_a 1\n", "unknown type"},
        {"# HELP node_a A.\n# TYPE node_a gauge\nnode_a 1\n", "does not start with orvane_"},
        {"# TYPE orvane_a gauge\norvane_a 1\n", "has no HELP"},
        {"# HELP orvane_a A.\n# TYPE orvane_a gauge\n", "declared without a sample"},
        {"# HELP orvane_a A.\n# TYPE orvane_a gauge\norvane_a 1", "does not end with a line feed"},
        {"# HELP orvane_a A.\n# TYPE orvane_a gauge\n# HELP orvane_b B.\n# TYPE orvane_b gauge\norvane_b 1\n"
         "orvane_a 1\n",
         "not together"},
        {"# HELP orvane_a A.\n# TYPE orvane_a gauge\norvane_a 1\n# TYPE orvane_a gauge\n", "TYPE after a sample"},
    };
    for (const auto& c : cases) {
        const Exposition e = parse_exposition(c.text);
        bool seen = false;
        for (const std::string& f : e.faults)
            seen = seen || f.find(c.fault) != std::string::npos;
        EXPECT_TRUE(seen) << "\"" << c.fault << "\" not found for:\n" << c.text;
    }
}

std::string faults_text(const Exposition& e)
{
    std::string out;
    for (const std::string& f : e.faults)
        out += f + "\n";
    return out;
}

struct Scrape {
    int exit_code = -1;
    std::string text;  // standard output alone
    Exposition metrics;
};

// orvane-status --prometheus [more], as a collector runs it: exit status 0
// and metrics in the text format whatever the state.
Scrape scrape(const std::vector<std::string>& more = {})
{
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" --prometheus \"$@\" 2>/dev/null", ORVANE_STATUS};
    argv.insert(argv.end(), more.begin(), more.end());
    const CommandResult r = run_command(argv);
    Scrape s{r.exit_code, r.output, parse_exposition(r.output)};
    EXPECT_EQ(s.exit_code, 0) << r.output;
    EXPECT_TRUE(s.metrics.faults.empty()) << faults_text(s.metrics) << r.output;
    EXPECT_EQ(s.metrics.value("orvane_status_probe_success"), 1) << r.output;
    return s;
}

std::string check(const char* name)
{
    return std::string("orvane_check_healthy{check=\"") + name + "\"}";
}

std::string agent(const char* family, const char* name)
{
    return std::string(family) + "{agent=\"" + name + "\"}";
}

}  // namespace

TEST_F(StatusTest, HealthyWithADaemonAndAMapAndSaysWhatItSees)
{
    start();
    if (HasFatalFailure())
        return;
    expect(status(), 2, "no permission map is in force");
    ASSERT_TRUE(publish(1));
    const Seen s = status();
    expect(s, 0, "Health:        healthy");
    EXPECT_EQ(s.json["map"].value("name", ""), "map1") << s.json.dump(2);
    EXPECT_EQ(s.json["map"].value("folders", 0), 4) << s.json.dump(2);
    EXPECT_TRUE(s.json["daemon"].value("running", false));
    EXPECT_TRUE(s.json["messenger"].value("running", false));
    EXPECT_FALSE(s.json["permission_log"].empty()) << s.json.dump(2);
    EXPECT_EQ(s.json["config"].value("auditing_dir", ""), sandbox->audit_dir());

    // An audit file that waits long is a backlog; a fresh one is not.
    const std::string audit = sandbox->audit_dir() + "/pending_1000.000000";
    std::ofstream(audit) << "x";
    expect(status(), 0, "Audit files:   1 waiting");
    const timeval old[2] = {{time(nullptr) - 7200, 0}, {time(nullptr) - 7200, 0}};
    ASSERT_EQ(utimes(audit.c_str(), old), 0);
    expect(status(), 1, "audit backlog");
    fs::remove(audit);

    // An agent that reports an error.
    const std::string agent = sandbox->root.at("var/lib/orvane/auditfwd.status.json");
    fs::create_directories(fs::path(agent).parent_path());
    std::ofstream(agent) << R"({"updated": "now", "last_delivered": "none", "queue_length": 3, "last_error": "upload refused: 401"})";
    expect(status(), 1, "auditfwd reports: upload refused: 401");
    fs::remove(agent);
    expect(status(), 0, "healthy");

    // The daemon stopped: the map stays, nothing enforces the flushes.
    ASSERT_TRUE(sandbox->shut_down_daemon());
    expect(status(), 2, "the sweeper daemon is not running");
}

// An agent's status file that is not what the agents write is a degraded
// state that says which file and why; it is never taken for one that
// reports no error, and it never ends orvane-status early.
TEST_F(StatusTest, AnAgentStatusFileThatCannotBeReadIsDegraded)
{
    start();
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(publish(1));
    const std::string agent = sandbox->root.at("var/lib/orvane/reporting.status.json");
    fs::create_directories(fs::path(agent).parent_path());
    const struct {
        const char* content;
        const char* why;
    } cases[] = {
        {"{\"last_error\": ", "it is not a JSON object"},
        {"[1, 2]", "it is not a JSON object"},
        {R"({"last_error": null})", "its \"last_error\" is not a text"},
        {R"({"last_error": 401})", "its \"last_error\" is not a text"},
        {R"({"updated": 5, "last_error": ""})", "its \"updated\" is not a text"},
        {R"({"queue_length": "three", "last_error": ""})", "its \"queue_length\" is not a count"},
        {R"({"queue_length": -1})", "its \"queue_length\" is not a count"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        std::ofstream(agent, std::ios::trunc) << c.content;
        const Seen s = status();
        expect(s, 1, "reporting's status file " + agent + " cannot be read: " + c.why);
        EXPECT_NE(s.text.find("reporting:     status file cannot be read"), std::string::npos) << s.text;
        EXPECT_FALSE(s.json["agents"]["reporting"].value("readable", true)) << s.json.dump(2);
    }
    std::ofstream(agent, std::ios::trunc) << R"({"updated": "2024-05-01 10:00:00", "queue_length": 2, "last_error": ""})";
    const Seen s = status();
    expect(s, 0, "reporting:     updated 2024-05-01 10:00:00, last delivered batch none, queue 2, last error none");
}

// An account that is not root cannot see the appliance's state: it is told
// so, with an exit status of its own, never "not enforcing" while all runs.
TEST_F(StatusTest, AnAccountThatIsNotRootIsToldItCannotTell)
{
    start();
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(publish(1));
    const auto user = account(kUser1);
    ASSERT_TRUE(user.has_value());
    const std::vector<std::string> as_user = {"setpriv", "--reuid=" + std::to_string(user->uid),
                                              "--regid=" + std::to_string(user->gid), "--clear-groups"};
    // With --prometheus a collector keeps going: status 0, and metrics that
    // say nothing could be read rather than any state.
    const struct {
        const char* form;
        int code;
    } forms[] = {{nullptr, 4}, {"--json", 4}, {"--prometheus", 0}};
    for (const auto& f : forms) {
        SCOPED_TRACE(f.form != nullptr ? f.form : "text");
        std::vector<std::string> argv = as_user;
        argv.push_back(ORVANE_STATUS);
        if (f.form != nullptr)
            argv.push_back(f.form);
        const CommandResult r = run_command(argv);
        EXPECT_EQ(r.exit_code, f.code) << r.output;
        EXPECT_NE(r.output.find("must run as root"), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("not enforcing"), std::string::npos) << r.output;
    }
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" 2>/dev/null", "sh"};
    argv.insert(argv.end(), as_user.begin(), as_user.end());
    argv.insert(argv.end(), {ORVANE_STATUS, "--prometheus"});
    const CommandResult r = run_command(argv);
    const Exposition m = parse_exposition(r.output);
    EXPECT_TRUE(m.faults.empty()) << m.faults.front() << "\n" << r.output;
    EXPECT_EQ(m.value("orvane_status_probe_success"), 0) << r.output;
    EXPECT_EQ(m.series.size(), 1u) << r.output;
    expect(status(), 0, "healthy");
}

TEST_F(StatusTest, AFullStagingBufferIsDegraded)
{
    // Writers never flush (no threshold) and neither does the daemon.
    start({.buffer_size = 2048, .threshold_pct = -1, .disable_flush = true});
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(publish(1));
    sandbox->use_daemon_config();
    // One event at a time, as a worker writes them, until the buffer is full
    // (a writer that finds no room flushes, so it never overflows).
    for (int i = 0; i < 100 && run_command({ORVANE_STATUS}).exit_code == 0; ++i) {
        ASSERT_EQ(run_in_child([&] {
                      std::string err = become_worker(kUser1);
                      if (err.empty() && send_event("/share/file-" + std::to_string(i)) != 0)
                          err = "write failed";
                      return err;
                  }),
                  "");
    }
    const Seen s = status();
    expect(s, 1, "the staging buffer is");
    EXPECT_GE(s.json["staging"].value("fill_pct", 0), 90) << s.json.dump(2);
}

// Nothing started: no configuration block, so neither the staging folder nor
// the auditing folder is known, and their metrics are left out rather than
// shown as 0; so are the checks that could not be made.
TEST_F(StatusTest, PrometheusLeavesOutWhatItCannotKnow)
{
    sandbox = std::make_unique<SweeperSandbox>();
    EXPECT_EQ(run_command({ORVANE_STATUS}).exit_code, 2);
    const Scrape s = scrape();
    const Exposition& m = s.metrics;
    EXPECT_EQ(m.value("orvane_healthy"), 0) << s.text;
    EXPECT_EQ(m.value("orvane_health"), 2) << s.text;
    EXPECT_EQ(m.value(check("daemon")), 0) << s.text;
    EXPECT_EQ(m.value(check("configuration")), 0) << s.text;
    EXPECT_EQ(m.value(check("map")), 0) << s.text;
    EXPECT_EQ(m.value("orvane_map_in_force"), 0) << s.text;
    for (const char* unknown :
         {"orvane_map_generation", "orvane_map_loaded_timestamp_seconds", "orvane_map_age_seconds",
          "orvane_map_size_bytes", "orvane_map_folders", "orvane_staging_buffer_size_bytes",
          "orvane_staging_buffer_used_bytes", "orvane_staging_buffer_events", "orvane_staging_dump_files",
          "orvane_audit_waiting_files", "orvane_audit_waiting_bytes", "orvane_audit_oldest_file_age_seconds",
          "orvane_agent_status_updated_timestamp_seconds", "orvane_agent_last_delivery_timestamp_seconds"})
        EXPECT_EQ(m.count(unknown), 0u) << unknown << " in\n" << s.text;
    EXPECT_FALSE(m.has(check("staging"))) << s.text;
    EXPECT_FALSE(m.has(check("audit_backlog"))) << s.text;
}

// The map's metrics follow the map: none before a load, its generation and
// age once one is in force, and the map stays in force when the daemon
// stops. Whatever the health, a collector gets status 0.
TEST_F(StatusTest, PrometheusFollowsTheMapAndTheDaemon)
{
    start();
    if (HasFatalFailure())
        return;
    {
        const Seen st = status();
        EXPECT_EQ(st.exit_code, 2);
        const Scrape s = scrape();
        const Exposition& m = s.metrics;
        EXPECT_EQ(m.value("orvane_health"), 2) << s.text;
        EXPECT_EQ(m.value("orvane_map_in_force"), 0) << s.text;
        EXPECT_EQ(m.count("orvane_map_generation"), 0u) << s.text;
        EXPECT_EQ(m.count("orvane_map_age_seconds"), 0u) << s.text;
        EXPECT_EQ(m.value(check("map")), 0) << s.text;
        EXPECT_EQ(m.value(check("daemon")), 1) << s.text;
        EXPECT_EQ(m.value(check("messenger")), 1) << s.text;
        // The daemon's staging buffer, empty, and empty folders.
        EXPECT_EQ(m.value("orvane_staging_buffer_size_bytes"), st.json["config"].value("staging_buffer_size", -1))
            << s.text;
        EXPECT_EQ(m.value("orvane_staging_buffer_used_bytes"), 0) << s.text;
        EXPECT_EQ(m.value("orvane_staging_buffer_events"), 0) << s.text;
        EXPECT_EQ(m.value("orvane_staging_dump_files"), 0) << s.text;
        EXPECT_EQ(m.value("orvane_audit_waiting_files"), 0) << s.text;
        EXPECT_EQ(m.value("orvane_audit_waiting_bytes"), 0) << s.text;
        EXPECT_EQ(m.value(check("staging")), 1) << s.text;
        EXPECT_EQ(m.value(check("audit_backlog")), 1) << s.text;
    }
    ASSERT_TRUE(publish(1));
    {
        const Seen st = status();
        const time_t before = time(nullptr);
        const Scrape s = scrape();
        const Exposition& m = s.metrics;
        EXPECT_EQ(m.value("orvane_healthy"), 1) << s.text << st.text;
        EXPECT_EQ(m.value("orvane_health"), 0) << s.text;
        for (const auto& [key, value] : m.series) {
            if (key.rfind("orvane_check_healthy{", 0) == 0) {
                EXPECT_EQ(value, 1) << key;
            }
        }
        EXPECT_EQ(m.count("orvane_check_healthy"), 9u) << s.text;
        const nlohmann::json& map = st.json["map"];
        EXPECT_EQ(m.value("orvane_map_in_force"), 1) << s.text;
        EXPECT_EQ(m.value("orvane_map_generation"), map.value("generation", -1LL)) << s.text;
        EXPECT_EQ(m.value("orvane_map_loaded_timestamp_seconds"), map.value("loaded_epoch", -1LL)) << s.text;
        EXPECT_EQ(m.value("orvane_map_size_bytes"), map.value("size", -1LL)) << s.text;
        EXPECT_EQ(m.value("orvane_map_folders"), 4) << s.text;
        const long long loaded = map.value("loaded_epoch", 0LL);
        const std::optional<long long> age = m.value("orvane_map_age_seconds");
        ASSERT_TRUE(age.has_value()) << s.text;
        EXPECT_GE(*age, before - loaded) << s.text;
        EXPECT_LE(*age, time(nullptr) - loaded) << s.text;
    }
    ASSERT_TRUE(sandbox->shut_down_daemon());
    const Scrape s = scrape();
    EXPECT_EQ(s.metrics.value(check("daemon")), 0) << s.text;
    EXPECT_EQ(s.metrics.value("orvane_health"), 2) << s.text;
    EXPECT_EQ(s.metrics.value("orvane_map_in_force"), 1) << s.text;
}

// The audit backlog: the finished ("pending_") files in the auditing folder
// and their bytes, never a file still being written; an old one is a
// backlog unless --audit-max-age allows its age.
TEST_F(StatusTest, PrometheusCountsTheAuditBacklogInFilesAndBytes)
{
    start();
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(publish(1));
    const std::string dir = sandbox->audit_dir();
    // An audit file still being written is not waiting yet.
    std::ofstream(dir + "/audit_current.tmp") << std::string(5000, 'w');
    const struct {
        std::vector<size_t> sizes;
        long age;  // seconds; of the first file
        long long bytes;
        bool backlog;
    } cases[] = {
        {{}, 0, 0, false},
        {{1}, 0, 1, false},
        {{10, 200, 3000}, 0, 3210, false},
        {{10, 200, 3000}, 7200, 3210, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.sizes.size()) + " file(s), the first " + std::to_string(c.age) + " s old");
        for (const auto& entry : fs::directory_iterator(dir))
            if (entry.path().filename().string().rfind("pending_", 0) == 0)
                fs::remove(entry.path());
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            const std::string file = dir + "/pending_" + std::to_string(1000 + i) + ".000000";
            std::ofstream(file) << std::string(c.sizes[i], 'a');
            if (i == 0 && c.age > 0) {
                const timeval old[2] = {{time(nullptr) - c.age, 0}, {time(nullptr) - c.age, 0}};
                ASSERT_EQ(utimes(file.c_str(), old), 0);
            }
        }
        const Scrape s = scrape();
        const Exposition& m = s.metrics;
        EXPECT_EQ(m.value("orvane_audit_waiting_files"), static_cast<long long>(c.sizes.size())) << s.text;
        EXPECT_EQ(m.value("orvane_audit_waiting_bytes"), c.bytes) << s.text;
        const std::optional<long long> oldest = m.value("orvane_audit_oldest_file_age_seconds");
        EXPECT_EQ(oldest.has_value(), !c.sizes.empty()) << s.text;
        if (oldest) {
            EXPECT_GE(*oldest, c.age) << s.text;
        }
        EXPECT_EQ(m.value(check("audit_backlog")), c.backlog ? 0 : 1) << s.text;
        EXPECT_EQ(m.value("orvane_healthy"), c.backlog ? 0 : 1) << s.text;
        EXPECT_EQ(m.value("orvane_health"), c.backlog ? 1 : 0) << s.text;
        if (c.backlog) {
            const Scrape allowed = scrape({"--audit-max-age", std::to_string(c.age + 3600)});
            EXPECT_EQ(allowed.metrics.value(check("audit_backlog")), 1) << allowed.text;
        }
    }
}

// An agent's metrics are what its status file says: the time of its last
// delivery, its queue, whether it holds an error and since when; a time the
// file does not give is left out. The other agent, with no file, shows only
// that it has none.
TEST_F(StatusTest, PrometheusAgentMetricsFollowTheirStatusFiles)
{
    start();
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(publish(1));
    const std::string file = sandbox->root.at("var/lib/orvane/auditfwd.status.json");
    fs::create_directories(fs::path(file).parent_path());
    using Value = std::optional<long long>;
    const struct {
        const char* name;
        const char* content;  // nullptr: no file
        long long present;
        Value updated, delivered, queue, error, error_time;
        bool healthy;
    } cases[] = {
        {"no status file", nullptr, 0, {}, {}, {}, {}, {}, true},
        {"delivered",
         R"({"agent": "auditfwd", "updated": "2024-05-01 10:01:40", "updated_epoch": 1714557700,
             "last_delivered": "2024-05-01 10:00:00, 12 events from 2 audit files",
             "last_delivered_epoch": 1714557600, "queue_length": 3, "last_error": ""})",
         1, 1714557700, 1714557600, 3, 0, {}, true},
        {"failed after a delivery",
         R"({"agent": "auditfwd", "updated": "2024-05-01 10:06:40", "updated_epoch": 1714558000,
             "last_delivered": "2024-05-01 10:00:00, 12 events from 2 audit files",
             "last_delivered_epoch": 1714557600, "queue_length": 5, "last_error": "upload refused: 401"})",
         1, 1714558000, 1714557600, 5, 1, 1714558000, false},
        {"failed before any delivery",
         R"({"agent": "auditfwd", "updated": "2024-05-01 10:06:40", "updated_epoch": 1714558000,
             "last_delivered": "none", "last_delivered_epoch": 0, "queue_length": 0,
             "last_error": "no access token"})",
         1, 1714558000, {}, 0, 1, 1714558000, false},
        {"no times in it", R"({"updated": "2024-05-01 10:00:00", "queue_length": 2, "last_error": ""})", 1, {}, {}, 2,
         0, {}, true},
        {"not what the agents write", "[1, 2]", 1, {}, {}, {}, {}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(file);
        if (c.content != nullptr)
            std::ofstream(file) << c.content;
        const Scrape s = scrape();
        const Exposition& m = s.metrics;
        EXPECT_EQ(m.value(agent("orvane_agent_status_file_present", "auditfwd")), c.present) << s.text;
        EXPECT_EQ(m.value(agent("orvane_agent_status_updated_timestamp_seconds", "auditfwd")), c.updated) << s.text;
        EXPECT_EQ(m.value(agent("orvane_agent_last_delivery_timestamp_seconds", "auditfwd")), c.delivered) << s.text;
        EXPECT_EQ(m.value(agent("orvane_agent_queue_length", "auditfwd")), c.queue) << s.text;
        EXPECT_EQ(m.value(agent("orvane_agent_error", "auditfwd")), c.error) << s.text;
        EXPECT_EQ(m.value(agent("orvane_agent_last_error_timestamp_seconds", "auditfwd")), c.error_time) << s.text;
        EXPECT_EQ(m.value(check("auditfwd")), c.healthy ? 1 : 0) << s.text;
        EXPECT_EQ(m.value("orvane_health"), c.healthy ? 0 : 1) << s.text;
        // The reporting agent has written nothing.
        EXPECT_EQ(m.value(agent("orvane_agent_status_file_present", "reporting")), 0) << s.text;
        EXPECT_EQ(m.value(check("reporting")), 1) << s.text;
        size_t reporting = 0;
        for (const auto& [key, value] : m.series)
            reporting += key.find("agent=\"reporting\"") != std::string::npos;
        EXPECT_EQ(reporting, 1u) << s.text;
    }
}

namespace {

// The settings of the sample collector unit (continued lines joined).
std::map<std::string, std::string> collector_unit()
{
    std::string unit = read_text_file(ORVANE_PROMETHEUS_UNIT);
    for (size_t at; (at = unit.find("\\\n")) != std::string::npos;)
        unit.replace(at, 2, " ");
    std::istringstream lines(unit);
    std::map<std::string, std::string> settings;
    for (std::string line; std::getline(lines, line);) {
        const size_t eq = line.find('=');
        if (!line.empty() && line[0] != '#' && line[0] != '[' && eq != std::string::npos)
            settings[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return settings;
}

// The shell command of the sample collector unit's ExecStart, as systemd
// hands it to /bin/sh ("$$" made "$"), with the metrics folder and the
// program replaced by the test's own.
std::string collector_command(const std::string& folder, const std::string& program)
{
    std::map<std::string, std::string> unit = collector_unit();
    const std::string exec = unit["ExecStart"];
    const std::string read_write = unit["ReadWritePaths"];
    const std::string head = "/bin/sh -c '";
    if (exec.rfind(head, 0) != 0 || exec.size() <= head.size() || exec.back() != '\'') {
        ADD_FAILURE() << "not a /bin/sh -c '...' command: " << exec;
        return "exit 99";
    }
    std::string command = exec.substr(head.size(), exec.size() - head.size() - 1);
    EXPECT_EQ(command.find('\''), std::string::npos) << "quotes that systemd would take apart: " << command;
    // The folder the command writes is the only one the unit lets it write.
    const std::string metrics_folder = "/var/lib/prometheus/node-exporter";
    EXPECT_EQ(read_write, metrics_folder);
    auto replace_all = [&](const std::string& from, const std::string& to) {
        size_t n = 0;
        for (size_t at = 0; (at = command.find(from, at)) != std::string::npos; at += to.size(), ++n)
            command.replace(at, from.size(), to);
        return n;
    };
    replace_all("$$", "$");
    EXPECT_GE(replace_all(metrics_folder, folder), 1u) << command;
    EXPECT_EQ(replace_all("/usr/sbin/orvane-status", program), 1u) << command;
    return command;
}

std::vector<std::string> folder_names(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// The sample collector unit replaces node exporter's orvane.prom whole: the
// new metrics, readable by node exporter's own account, or, when the
// program fails (even half-way through its output), the old file as it
// was, and never a temporary file left behind. orvane-status itself says
// when its output could not be written, so that a collector keeps its file.
TEST_F(StatusTest, TheSampleCollectorReplacesItsMetricsFileWhole)
{
    start();
    if (HasFatalFailure())
        return;
    const std::string folder = sandbox->root.at("node-exporter");
    fs::create_directories(folder);
    const std::string metrics = folder + "/orvane.prom";
    const std::string half = sandbox->root.at("half-writer");
    std::ofstream(half) << "#!/bin/sh\n"
                           "printf '# HELP orvane_half Half.\\n# TYPE orvane_half gauge\\norvane_ha'\n"
                           "exit 1\n";
    fs::permissions(half, fs::perms::owner_all);
    const struct {
        const char* name;
        std::string program;
        bool written;
    } cases[] = {
        {"orvane-status", ORVANE_STATUS, true},
        {"a program that fails", "/bin/false", false},
        {"a program that fails half-way through its output", half, false},
        {"orvane-status again, over its own file", ORVANE_STATUS, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = read_text_file(metrics);
        const CommandResult r = run_command({"/bin/sh", "-c", collector_command(folder, c.program)});
        EXPECT_EQ(folder_names(folder), std::vector<std::string>{"orvane.prom"});
        if (!c.written) {
            EXPECT_NE(r.exit_code, 0) << r.output;
            EXPECT_EQ(read_text_file(metrics), before);
            continue;
        }
        EXPECT_EQ(r.exit_code, 0) << r.output;
        struct stat st {};
        ASSERT_EQ(stat(metrics.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        const Exposition m = parse_exposition(read_text_file(metrics));
        EXPECT_TRUE(m.faults.empty()) << faults_text(m);
        EXPECT_EQ(m.value("orvane_status_probe_success"), 1);
        EXPECT_EQ(m.value(check("daemon")), 1);
    }

    const CommandResult full = run_command({"/bin/sh", "-c", "exec \"$0\" --prometheus >/dev/full", ORVANE_STATUS});
    EXPECT_EQ(full.exit_code, 1) << full.output;
    EXPECT_NE(full.output.find("cannot write the output"), std::string::npos) << full.output;
}

// With no more of root's capabilities than the sample unit leaves it,
// orvane-status still sees all it sees without: the map in force (whose
// segments carry no access bits), the folders, the health.
TEST_F(StatusTest, TheSampleCollectorsCapabilitiesAreEnough)
{
    start();
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(publish(1));
    std::ofstream(sandbox->audit_dir() + "/pending_1000.000000") << "x";
    std::map<std::string, std::string> unit = collector_unit();
    // "CAP_IPC_OWNER CAP_DAC_READ_SEARCH" as setpriv wants it: "-all,+ipc_owner,+dac_read_search".
    std::string bounding = "-all";
    std::istringstream caps(unit["CapabilityBoundingSet"]);
    for (std::string cap; caps >> cap;) {
        ASSERT_EQ(cap.rfind("CAP_", 0), 0u) << cap;
        std::transform(cap.begin(), cap.end(), cap.begin(), [](unsigned char c) { return std::tolower(c); });
        bounding += ",+" + cap.substr(4);
    }
    ASSERT_EQ(unit["NoNewPrivileges"], "yes");
    const Scrape full = scrape();
    const CommandResult r = run_command({"/bin/sh", "-c", "exec \"$@\" 2>/dev/null", "sh", "setpriv",
                                         "--bounding-set=" + bounding, "--inh-caps=-all", "--no-new-privs",
                                         ORVANE_STATUS, "--prometheus"});
    EXPECT_EQ(r.exit_code, 0) << bounding << "\n" << r.output;
    const Exposition limited = parse_exposition(r.output);
    EXPECT_TRUE(limited.faults.empty()) << faults_text(limited) << r.output;
    EXPECT_EQ(limited.value("orvane_map_in_force"), 1) << bounding << "\n" << r.output;
    EXPECT_EQ(limited.value("orvane_audit_waiting_files"), 1) << r.output;
    for (const char* key : {"orvane_healthy", "orvane_map_generation", "orvane_staging_buffer_size_bytes"})
        EXPECT_EQ(limited.value(key), full.metrics.value(key)) << key << "\n" << r.output;
}

// --help and --version answer and read nothing (an account that is not root
// gets them too, with status 0, not 4); a wrong command line is status 3
// with --prometheus as without.
TEST(StatusCommandLine, HelpVersionAndUsageErrors)
{
    std::vector<std::string> as_user;
    if (geteuid() == 0) {
        if (const auto user = account(kUser1))
            as_user = {"setpriv", "--reuid=" + std::to_string(user->uid), "--regid=" + std::to_string(user->gid),
                       "--clear-groups"};
    }
    const struct {
        std::vector<std::string> args;
        int code;
        const char* words;
    } cases[] = {
        {{"--help"}, 0, "usage: orvane-status [--json | --prometheus] [--audit-max-age SECONDS]"},
        {{"--prometheus", "--help"}, 0, "Exit status: 0 healthy"},
        {{"--version"}, 0, "orvane-status (orvane) "},
        {{"--json", "--version"}, 0, "orvane-status (orvane) "},
        {{"--bogus"}, 3, "usage: orvane-status"},
        {{"--prometheus", "--json"}, 3, "--json and --prometheus exclude each other"},
        {{"--prometheus", "now"}, 3, "usage: orvane-status"},
        {{"--prometheus", "--audit-max-age", "soon"}, 3, "--audit-max-age wants seconds, not 'soon'"},
    };
    for (const bool unprivileged : {false, true}) {
        if (unprivileged && as_user.empty())
            continue;
        for (const auto& c : cases) {
            std::vector<std::string> argv = unprivileged ? as_user : std::vector<std::string>{};
            argv.push_back(ORVANE_STATUS);
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            SCOPED_TRACE(testing::PrintToString(argv));
            const CommandResult r = run_command(argv);
            EXPECT_EQ(r.exit_code, c.code) << r.output;
            EXPECT_NE(r.output.find(c.words), std::string::npos) << r.output;
            // Nothing was read: no metrics, and no complaint about root.
            EXPECT_EQ(r.output.find("orvane_status_probe_success"), std::string::npos) << r.output;
            EXPECT_EQ(r.output.find("must run as root"), std::string::npos) << r.output;
        }
    }
}
