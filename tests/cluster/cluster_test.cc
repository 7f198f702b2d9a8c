// The appliance on a clustered Samba: a real 3-node CTDB cluster on this
// machine (scripts/cluster/cluster.sh: ctdbd in test mode, one network
// namespace per node, public addresses that move, a shared folder as the
// cluster file system), each node with its own sweeper daemon, group map,
// IPC keys, staging and auditing folders and a clustered smbd with the
// module (scripts/cluster/appliance.sh), driven by smbclient from this
// namespace and by orvane-cluster as an operator runs it.
//
// The cases run in order on one cluster: starting one takes half a minute.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/run_command.h"
#include "frames.h"

namespace fs = std::filesystem;
using orvane::CommandResult;
using orvane::run_command;

namespace {

constexpr int kNodes = 3;
const std::string kScripts = ORVANE_SOURCE_DIR "/scripts/cluster";
const std::string kExamples = ORVANE_SOURCE_DIR "/examples";

std::string node_address(int n) { return "10.254.29." + std::to_string(n + 1); }

struct User {
    const char* name;
    const char* password;
};
const User kPower1{"ovpower1", "Orvane-power1"};
const User kPower2{"ovpower2", "Orvane-power2"};
const User kUser{"ovuser", "Orvane-user"};

class Cluster : public ::testing::Test {
protected:
    static std::string dir;

    static CommandResult cluster(const std::vector<std::string>& args, int limit = 180)
    {
        std::vector<std::string> argv{kScripts + "/cluster.sh", dir};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_command(argv, "", "", std::chrono::seconds(limit));
    }
    static CommandResult appliance(const std::vector<std::string>& args, int limit = 180)
    {
        std::vector<std::string> argv{kScripts + "/appliance.sh", dir, ORVANE_BUILD_DIR};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_command(argv, "", "", std::chrono::seconds(limit));
    }
    // A command on node `n`, with its environment, as an operator there runs it.
    static CommandResult on_node(int n, const std::vector<std::string>& argv)
    {
        std::vector<std::string> args{"exec", std::to_string(n)};
        args.insert(args.end(), argv.begin(), argv.end());
        return cluster(args);
    }
    static CommandResult publish(const std::string& pair, const std::vector<std::string>& options = {})
    {
        std::vector<std::string> argv{"orvane-cluster", "publish"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(pair + "/size.json");
        argv.push_back(pair + "/data.json");
        return on_node(0, argv);
    }
    static CommandResult smbclient(const std::string& address, const User& user, const std::string& commands)
    {
        return run_command({"smbclient", "-s", "/dev/null", "//" + address + "/orvane", "-U",
                            std::string(user.name) + "%" + user.password, "-m", "SMB3", "-c", commands},
                           "", "", std::chrono::seconds(60));
    }
    // What the node's check says of it (without starting a catch-up).
    static std::string check(int n) { return on_node(n, {"orvane-cluster", "check", "--no-catch-up"}).output; }

    static std::string node_root(int n) { return dir + "/node." + std::to_string(n) + "/root"; }

    // The nodes' flags: pnn -> "OK", "UNHEALTHY", "DISCONNECTED"...
    static std::map<int, std::string> states()
    {
        std::map<int, std::string> out;
        const CommandResult r = on_node(0, {"ctdb", "-X", "status"});
        std::istringstream in(r.output);
        for (std::string line; std::getline(in, line);) {
            std::vector<std::string> f;
            for (size_t at = 1, bar; (bar = line.find('|', at)) != std::string::npos; at = bar + 1)
                f.push_back(line.substr(at, bar - at));
            if (f.size() < 11 || f[0] == "Node")
                continue;
            out[std::stoi(f[0])] = f[2] == "1" ? "DISCONNECTED" : f[6] == "1" ? "UNHEALTHY" : f[8] == "1" ? "INACTIVE" : "OK";
        }
        return out;
    }

    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/ovclt-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        chmod(dir.c_str(), 0755);
        for (const auto& step : std::vector<std::pair<bool, std::vector<std::string>>>{
                 {true, {"setup"}}, {false, {"setup"}}, {true, {"start"}}, {false, {"start"}}}) {
            const CommandResult r = step.first ? cluster(step.second) : appliance(step.second);
            ASSERT_TRUE(r.ok()) << (step.first ? "cluster.sh " : "appliance.sh ") << step.second[0] << ":\n"
                                << r.output;
        }
        const CommandResult first = publish(kExamples + "/permissions");
        ASSERT_TRUE(first.ok()) << first.output;
    }
    static void TearDownTestSuite()
    {
        if (dir.empty())
            return;
        const CommandResult r = appliance({"teardown"});
        EXPECT_TRUE(r.ok()) << r.output;
        if (getenv("ORVANE_KEEP_SANDBOX") == nullptr)
            fs::remove_all(dir);
    }

    void TearDown() override
    {
        if (!HasFailure())
            return;
        std::fprintf(stderr, "---- cluster ----\n%s\n", cluster({"status"}).output.c_str());
        for (int n = 0; n < kNodes; ++n) {
            std::ifstream in(node_root(n) + "/var/log/orvane_perms.log");
            std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::fprintf(stderr, "---- node %d: permission log ----\n%s\n", n,
                         log.substr(log.size() > 3000 ? log.size() - 3000 : 0).c_str());
        }
    }

    // A pair of its own generation: the update's folders, ovpower1 an
    // editor of the Handbook as well.
    static std::string pair_of_generation(int generation)
    {
        const std::string folder = dir + "/pairs/" + std::to_string(generation);
        fs::create_directories(folder);
        std::ifstream in(kExamples + "/permissions-update/data.json");
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        data = std::regex_replace(data, std::regex(R"(\{"NUMUSERS": 1\}, \{"NUMGROUPS": 1\}, \{"USERS": \{"7103": 3\}\})"),
                                  R"({"NUMUSERS": 2}, {"NUMGROUPS": 1}, {"USERS": {"7103": 3, "7102": 3}})");
        std::ofstream(folder + "/data.json") << data;
        std::ofstream(folder + "/size.json")
            << R"({"MAPNAME": "sample-)" << generation << R"(", "VERSION": "3", "GENERATIONNUM": )" << generation
            << R"(, "TIMESTAMP": 1735696800, "TOTALFSELEMS": 10, "TOTALACES": 9, "TOTALNAMELEN": 77})";
        return folder;
    }

    // Who may write in the Handbook under each generation.
    struct Verdicts {
        bool power1_writes, power2_writes;
    };
    // What a client gets through `address`, one word a step: "allowed" or
    // the refusal's status.
    static std::vector<std::string> observed(const std::string& address, const std::string& tag)
    {
        const std::pair<const User*, std::string> steps[] = {
            {&kPower1, "get Shared/Handbook/welcome.txt /dev/null"},
            {&kPower1, "put /etc/hostname Shared/Handbook/p1-" + tag + ".txt"},
            {&kPower2, "put /etc/hostname Shared/Handbook/p2-" + tag + ".txt"},
            {&kPower1, "put /etc/hostname Shared/Finance/p1-" + tag + ".txt"},
            {&kUser, "ls Shared/*"},
        };
        std::vector<std::string> out;
        for (const auto& [user, commands] : steps) {
            const CommandResult r = smbclient(address, *user, commands);
            const size_t status = r.output.find("NT_STATUS_");
            out.push_back(status == std::string::npos && r.ok()
                              ? "allowed"
                              : status == std::string::npos ? "failed: " + r.output
                                                            : r.output.substr(status, r.output.find_first_of(" \n", status) - status));
        }
        return out;
    }
    static void expect_verdicts(const std::string& address, const Verdicts& want, const std::string& tag)
    {
        const std::string denied = "NT_STATUS_ACCESS_DENIED";
        // Finance is hidden from ovpower1; a standard user is refused Shared.
        const std::vector<std::string> expected{"allowed", want.power1_writes ? "allowed" : denied,
                                                want.power2_writes ? "allowed" : denied,
                                                "NT_STATUS_OBJECT_PATH_NOT_FOUND", denied};
        EXPECT_EQ(observed(address, tag), expected) << "through " << address;
    }
};

std::string Cluster::dir;

}  // namespace

// One publication puts the map in force on every node, which switch within
// milliseconds of each other, and every node answers by it.
TEST_F(Cluster, OneMapIsInForceOnEveryNode)
{
    for (int n = 0; n < kNodes; ++n)
        EXPECT_NE(check(n).find("serves the cluster's map \"sample\" generation 1"), std::string::npos) << n;
    for (int n = 0; n < kNodes; ++n)
        expect_verdicts(node_address(n), {false, false}, "g1-n" + std::to_string(n));

    const CommandResult r = publish(kExamples + "/permissions-update");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("in force on 3 of 3 connected node(s); their switches lay "), std::string::npos)
        << r.output;
    std::printf("%s", r.output.c_str());
    for (int n = 0; n < kNodes; ++n) {
        EXPECT_NE(check(n).find("serves the cluster's map \"sample-update\" generation 2"), std::string::npos) << n;
        expect_verdicts(node_address(n), {false, true}, "g2-n" + std::to_string(n));
    }
}

// The cluster's generation only moves forward, unless an operator forces it.
TEST_F(Cluster, AnOlderGenerationIsRefusedUnlessForced)
{
    struct Step {
        const char* what;
        std::vector<std::string> options;
        int status;
        const char* said;
        const char* in_force;
    } steps[] = {
        {"older", {}, 1, "generation 1 is older than the cluster's generation 2: refused", "\"sample-update\" generation 2"},
        {"older, forced", {"--force"}, 0, "in force on 3 of 3", "\"sample\" generation 1"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const CommandResult r = publish(kExamples + "/permissions", step.options);
        EXPECT_EQ(r.status, step.status) << r.output;
        EXPECT_NE(r.output.find(step.said), std::string::npos) << r.output;
        for (int n = 0; n < kNodes; ++n)
            EXPECT_NE(check(n).find(step.in_force), std::string::npos) << n;
    }
    const CommandResult back = publish(kExamples + "/permissions-update");
    ASSERT_EQ(back.status, 0) << back.output;
}

// A node that was down during a publication comes back with the map it had
// saved: it is unhealthy to CTDB, holds no public address and takes no
// clients until it has loaded the cluster's map, which it does by itself.
TEST_F(Cluster, AStaleNodeServesNothingUntilItHasTheClustersMap)
{
    const int stale = 2;
    ASSERT_TRUE(appliance({"stop-node", std::to_string(stale)}).ok());
    const CommandResult r = publish(pair_of_generation(3));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("node 2 is not connected: it catches up when it returns"), std::string::npos) << r.output;

    const CommandResult back = appliance({"start-node", std::to_string(stale)}, 300);
    ASSERT_TRUE(back.ok()) << back.output;
    // Healthy again only with the cluster's map, found and loaded by itself.
    EXPECT_EQ(states()[stale], "OK");
    EXPECT_NE(check(stale).find("serves the cluster's map \"sample-3\" generation 3"), std::string::npos);
    std::ifstream log(dir + "/node.2/log.ctdb");
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("stale: this node serves \"sample-update\" generation 2"), std::string::npos)
        << "the monitor never found the node stale";
    for (int n = 0; n < kNodes; ++n)
        expect_verdicts(node_address(n), {true, true}, "g3-n" + std::to_string(n));
}

// Each node records the changes and the audited reads made through it in
// its own folders, outside the share: every one arrives once, in the
// folder of the node that served it.
TEST_F(Cluster, EveryChangeAndAuditedReadIsRecordedOnceByItsNode)
{
    for (int n = 0; n < kNodes; ++n) {
        const std::string name = "Shared/Handbook/once-n" + std::to_string(n) + ".txt";
        ASSERT_TRUE(smbclient(node_address(n), kPower2, "put /etc/hostname " + name).ok());
        ASSERT_TRUE(smbclient(node_address(n), kPower1, "get " + name + " /dev/null").ok());
    }
    // node -> the paths of its change events and of its audited reads
    std::map<int, std::vector<std::string>> changes, reads;
    const auto gather = [&] {
        changes.clear();
        reads.clear();
        for (int n = 0; n < kNodes; ++n) {
            const std::string root = node_root(n) + "/var/lib/orvane";
            for (const std::string& f : orvane::test::files_with_prefix(root + "/staging", "pending_"))
                for (const auto& e : orvane::test::read_change_events(f))
                    if (e.path.find("once-n") != std::string::npos)
                        changes[n].push_back(e.path);
            for (const std::string& f : orvane::test::files_with_prefix(root + "/audit", "pending_"))
                for (const auto& a : orvane::test::read_audit_records(f))
                    if (a.path.find("once-n") != std::string::npos)
                        reads[n].push_back(a.path);
        }
        for (int n = 0; n < kNodes; ++n)
            if (changes[n].empty() || reads[n].empty())
                return false;
        return true;
    };
    for (int i = 0; i < 100 && !gather(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (int n = 0; n < kNodes; ++n) {
        SCOPED_TRACE("node " + std::to_string(n));
        const std::string own = "once-n" + std::to_string(n) + ".txt";
        ASSERT_FALSE(changes[n].empty());
        ASSERT_FALSE(reads[n].empty());
        for (const std::string& p : changes[n])
            EXPECT_NE(p.find(own), std::string::npos) << p << " recorded by another node";
        for (const std::string& p : reads[n])
            EXPECT_NE(p.find(own), std::string::npos) << p << " audited by another node";
        EXPECT_EQ(reads[n].size(), 1u);
    }
}

// When a node stops, its public address moves to another node, and a client
// that comes back to the same address gets the same answers. What the
// stopped node had staged is flushed by its daemon, which goes on.
TEST_F(Cluster, AClientWhoseNodeStopsGetsTheSameVerdictsFromAnother)
{
    const std::string address = "10.254.30.1";
    // Which node holds the address, as node `asked` (a running one) says.
    const auto holder = [&](int asked = 0) -> int {
        const CommandResult r = on_node(asked, {"ctdb", "-X", "ip"});
        std::istringstream in(r.output);
        for (std::string line; std::getline(in, line);)
            if (line.rfind("|" + address + "|", 0) == 0)
                return std::stoi(line.substr(address.size() + 2));
        return -1;
    };
    const int before = holder();
    ASSERT_GE(before, 0);
    const std::vector<std::string> before_stop = observed(address, "before");
    const std::string staged = "Shared/Handbook/staged-n" + std::to_string(before) + ".txt";
    ASSERT_TRUE(smbclient(address, kPower2, "put /etc/hostname " + staged).ok());

    ASSERT_TRUE(appliance({"stop-node", std::to_string(before)}).ok());
    const int after = holder((before + 1) % kNodes);
    EXPECT_GE(after, 0);
    EXPECT_NE(after, before);
    EXPECT_EQ(observed(address, "after"), before_stop);

    bool flushed = false;
    for (int i = 0; i < 50 && !flushed; ++i) {
        for (const std::string& f :
             orvane::test::files_with_prefix(node_root(before) + "/var/lib/orvane/staging", "pending_"))
            for (const auto& e : orvane::test::read_change_events(f))
                flushed = flushed || e.path.find("staged-n") != std::string::npos;
        if (!flushed)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(flushed) << "the stopped node's change event never reached its staging folder";
    const CommandResult back = appliance({"start-node", std::to_string(before)}, 300);
    ASSERT_TRUE(back.ok()) << back.output;
}

// A group map reaches every node from one command, and a node whose group
// map is not the cluster's (written by hand, or missed) is stale until it
// writes the cluster's, which its check does at once.
TEST_F(Cluster, OneGroupMapForEveryNode)
{
    // ovuser joins the power users, who may read the Handbook.
    const std::string description = dir + "/groupmap-ovuser-power.txt";
    {
        std::ifstream in(kExamples + "/groupmap.txt");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        text = std::regex_replace(text, std::regex(R"(\novuser +7010)"), "\novuser     7001 7010");
        std::ofstream(description) << text;
    }
    const CommandResult r = on_node(0, {"orvane-cluster", "groupmap", description});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("written on 3 of 3 connected node(s)"), std::string::npos) << r.output;
    for (int n = 0; n < kNodes; ++n) {
        SCOPED_TRACE("node " + std::to_string(n));
        const CommandResult get = smbclient(node_address(n), kUser, "get Shared/Handbook/welcome.txt /dev/null");
        EXPECT_TRUE(get.ok() && get.output.find("NT_STATUS_") == std::string::npos) << get.output;
        EXPECT_NE(check(n).find("serves the cluster's map"), std::string::npos);
    }

    // Node 1 gets another group map by hand: stale, until its check writes
    // the cluster's again. Its monitor would do that within seconds, so the
    // event script rests meanwhile.
    ASSERT_TRUE(on_node(1, {"ctdb", "event", "script", "disable", "legacy", "91.orvane"}).ok());
    ASSERT_TRUE(on_node(1, {"orvane-groupmap", kExamples + "/groupmap.txt"}).ok());
    EXPECT_NE(check(1).find("stale: this node's group map is not the cluster's"), std::string::npos);
    const CommandResult caught_up = on_node(1, {"orvane-cluster", "check"});
    EXPECT_TRUE(on_node(1, {"ctdb", "event", "script", "enable", "legacy", "91.orvane"}).ok());
    EXPECT_EQ(caught_up.status, 0) << caught_up.output;
    const CommandResult get = smbclient(node_address(1), kUser, "get Shared/Handbook/welcome.txt /dev/null");
    EXPECT_TRUE(get.ok() && get.output.find("NT_STATUS_") == std::string::npos) << get.output;
}
