// orvane-status against the real daemon: healthy with a daemon and a map in
// force, and each degraded state when the test makes it (no map, the daemon
// stopped, an audit backlog, a full staging buffer, an agent that reports
// an error), with its reason in the text and in the JSON form.
#include <sys/time.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "daemon_test.h"
#include "send_event.h"
#include "orvane/events.h"
#include "test_maps.h"
#include "test_users.h"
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
    for (const bool json : {false, true}) {
        std::vector<std::string> argv = as_user;
        argv.push_back(ORVANE_STATUS);
        if (json)
            argv.push_back("--json");
        const CommandResult r = run_command(argv);
        EXPECT_EQ(r.exit_code, 4) << r.output;
        EXPECT_NE(r.output.find("must run as root"), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("not enforcing"), std::string::npos) << r.output;
    }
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
