// The sweeper daemon and its messenger, started as the service manager
// starts them and driven from outside the way the Samba processes and the
// permission import use them.
#include <grp.h>
#include <sys/wait.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "child_process.h"
#include "common/fixed_paths.h"
#include "events/config_block.h"
#include "orvane/events.h"
#include "orvane/map_slots.h"
#include "orvane/messenger.h"
#include "orvane/perm_utils.h"
#include "daemon_test.h"
#include "sweeper_sandbox.h"
#include "test_users.h"
#include "test_maps.h"
#include "tree_image.h"

using namespace orvane::test;
namespace fs = std::filesystem;

namespace {

std::string map_name_of(const void* map)
{
    return static_cast<const orvane_be_header_t*>(map)->mapname;
}

// Attaches the current map as a Samba worker does (this test runs as root).
struct CurrentMap {
    void* addr = get_perm_map_addr();
    ~CurrentMap() { put_perm_map_addr(addr); }
};

int current_index()
{
    const int index = get_current_perm_table_index();
    return index;
}

class Sweeper : public DaemonTest {
protected:
    // Runs orvane-load with `args`: its exit status, what it said, and the
    // map in force afterwards.
    static void expect_orvane_load(const std::vector<std::string>& args, int status, const std::string& said,
                                   const std::string& in_force)
    {
        std::vector<std::string> argv{ORVANE_LOAD};
        argv.insert(argv.end(), args.begin(), args.end());
        const CommandResult r = run_command(argv);
        EXPECT_EQ(r.exit_code, status) << r.output;
        EXPECT_NE(r.output.find(said), std::string::npos) << r.output;
        CurrentMap map;
        ASSERT_NE(map.addr, nullptr);
        EXPECT_EQ(map_name_of(map.addr), in_force);
    }

    // Sends a load and waits until the map named `name` is published.
    void load_and_wait(const std::pair<std::string, std::string>& pair, const std::string& name)
    {
        auto [size, data] = sandbox->write_pair(name, pair.first, pair.second);
        ASSERT_TRUE(sandbox->send_load(size, data));
        ASSERT_TRUE(SweeperSandbox::wait_for([&] {
            CurrentMap map;
            return map.addr != nullptr && map_name_of(map.addr) == name;
        })) << "map " << name << " was not published";
    }
};

}  // namespace

TEST_F(Sweeper, StartsAndOwnsItsObjects)
{
    start();
    SweeperSandbox& s = *sandbox;
    const pid_t pid = s.daemon_pid();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(kill(pid, 0), 0);
    EXPECT_TRUE(s.root.exists("var/lock/subsys/orvane_sweeper"));
    // The daemon logs this after sending the flag, so it may come after the
    // start command has ended.
    EXPECT_TRUE(SweeperSandbox::wait_for([&] { return s.log_has("Sent success flag to a descriptor"); }));

    s.use_daemon_config();
    namespace config = orvane::config;
    EXPECT_EQ(config::int_param(PARAM_STAGING_BUFFER_SIZE), 64 * 1024);
    EXPECT_EQ(config::int_param(PARAM_FLUSH_PERIOD), 3600);
    EXPECT_EQ(config::int_param(PARAM_DISABLE_SWEEPER_FLUSH), 0);
    EXPECT_EQ(config::str_param(PARAM_STAGING_DIR), s.staging_dir());
    EXPECT_EQ(config::int_param(PARAM_DEFAULT_USER_ID), -1);  // absent keys
    EXPECT_EQ(config::int_param(PARAM_ENABLE_FORBIDDEN_RMDIR), -1);
    EXPECT_EQ(config::params()[PARAM_REGEX_FILE_NAME].type, PARAM_VAL_TYPE_UNDEF);
    EXPECT_EQ(config::params()[PARAM_PERMISSION_MAP_PATH].type, PARAM_VAL_TYPE_UNDEF);

    struct stat st {};
    ASSERT_EQ(stat(s.socket_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(s.staging_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0770u);
    const int block = shmget(config::block_key(), 0, 0);
    shmid_ds ds{};
    ASSERT_EQ(shmctl(block, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0644u);

    staging_buffer_t* buffer = get_eventstore_staging_buffer();
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->next_offset, 16u);
    EXPECT_EQ(buffer->num_records, 0u);
    put_eventstore_staging_buffer(buffer);

    // No map file yet: the initial load finds nothing to republish.
    EXPECT_TRUE(SweeperSandbox::wait_for([&] { return s.log_has("no permission cache file to load on initialization"); }));
}

// The permission log is root's 0640: a start puts right one that another
// account could write (and so forge "Successfully processed" in).
TEST_F(Sweeper, AStartPutsThePermissionLogRight)
{
    sandbox = std::make_unique<SweeperSandbox>();
    const std::string log = sandbox->root.at("var/log/orvane_perms.log");
    std::filesystem::create_directories(std::filesystem::path(log).parent_path());
    std::ofstream(log) << "1,forged,1,Successfully processed permission map,0\n";
    const auto user = account(kUser1);
    ASSERT_TRUE(user.has_value());
    ASSERT_EQ(chown(log.c_str(), user->uid, user->gid), 0);
    ASSERT_EQ(chmod(log.c_str(), 0666), 0);
    ASSERT_EQ(sandbox->start().exit_code, 0);
    struct stat st {};
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(Sweeper, StartFailuresEndTheCallerWithStatusOne)
{
    if (IsSkipped())
        return;
    struct Case {
        const char* what;
        SweeperOptions options;
        std::function<void(SweeperSandbox&)> prepare;
        const char* logged;
    } cases[] = {
        {"a lock file from an earlier start", {},
         [](SweeperSandbox& s) { s.root.write("var/lock/subsys/orvane_sweeper", ""); }, "unable to create lock file"},
        {"no staging directory configured", SweeperOptions{.with_staging_dir = false}, [](SweeperSandbox&) {},
         "SWEEPER sweeper:PARAM_STAGING_DIR is empty"},
    };
    // Values the daemon cannot work with: a staging buffer of no size, of a
    // size that is not a number or is beyond its range, a flush period that
    // never flushes, a socket path a socket address cannot hold.
    const auto edited = [](const std::string& from, const std::string& to) {
        return [from, to](SweeperSandbox& s) {
            const std::string conf = s.root.at("etc/orvane/sweeper.conf");
            std::ifstream in(conf);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            text.replace(text.find(from), from.size(), to);
            std::ofstream(conf, std::ios::trunc) << text;
        };
    };
    const std::string socket_line = "socket path = ";
    std::vector<Case> config_cases;
    for (const char* size : {"0", "-1", "text", "4294967296", "1e20"})
        config_cases.push_back({size, {}, edited("staging buffer size = 65536", std::string("staging buffer size = ") + size),
                                "SWEEPER:staging buffer size must be a whole number of bytes from 256 to 1073741824"});
    for (const char* period : {"0", "-5", "99999999"})
        config_cases.push_back({period, {}, edited("flush period = 3600", std::string("flush period = ") + period),
                                "SWEEPER:flush period must be a whole number of seconds from 1 to 86400"});
    config_cases.push_back({"a socket path of 200 bytes", {},
                            edited(socket_line, socket_line + "/tmp/" + std::string(190, 'x') + "/"),
                            "more than a socket address holds"});
    for (Case& c : config_cases) {
        SCOPED_TRACE(c.what);
        sandbox = std::make_unique<SweeperSandbox>(c.options);
        // The check says what a start would, and starts nothing.
        const CommandResult unchanged = run_command({ORVANE_SWEEPER, "--check"});
        EXPECT_EQ(unchanged.exit_code, 0) << unchanged.output;
        EXPECT_NE(unchanged.output.find("configuration OK"), std::string::npos) << unchanged.output;
        c.prepare(*sandbox);
        const CommandResult checked = run_command({ORVANE_SWEEPER, "--check"});
        EXPECT_EQ(checked.exit_code, 1);
        EXPECT_NE(checked.output.find(c.logged), std::string::npos) << checked.output;
        EXPECT_EQ(shmget(orvane::config::block_key(), 0, 0), -1) << "the check made a configuration block";
        EXPECT_FALSE(sandbox->root.exists("var/lock/subsys/orvane_sweeper"));
        CommandResult r = sandbox->start();
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(sandbox->log_has(c.logged)) << sandbox->log();
        EXPECT_FALSE(sandbox->root.exists("var/run/orvane_sweeper.pid"));
        EXPECT_EQ(shmget(orvane::config::block_key(), 0, 0), -1) << "the configuration block stays";
        sandbox.reset();
    }
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        sandbox = std::make_unique<SweeperSandbox>(c.options);
        c.prepare(*sandbox);
        CommandResult r = sandbox->start();
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(sandbox->log_has(c.logged));
        EXPECT_FALSE(sandbox->root.exists("var/run/orvane_sweeper.pid"));
        sandbox.reset();
    }
}

// A service manager is PID 1 and starts each service in a session of its
// own; an orphan is adopted by PID 1 but stays in its starter's session.
// Each case runs the start command under a PID 1 of its own (a shell in a
// new PID namespace), which then stops the daemon it started.
TEST_F(Sweeper, AServiceManagersChildStartsAndAnOrphanDoesNot)
{
    if (IsSkipped())
        return;
    struct Case {
        const char* what;
        const char* launcher;
        const char* status;
        const char* logged;
    } cases[] = {
        {"a service, in a session of its own", "setsid ", "status=0", "Sent success flag to a descriptor"},
        {"an orphan, in its starter's session", "", "status=1", "Parent pid of sweeper process == 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sandbox = std::make_unique<SweeperSandbox>();
        const std::string pidfile = sandbox->root.at("var/run/orvane_sweeper.pid");
        const std::string init = std::string(c.launcher) + ORVANE_SWEEPER + "; echo status=$?; echo parent=$PPID; " +
                                 "[ -e " + pidfile + " ] && kill -USR2 $(cat " + pidfile + "); " +
                                 "i=0; while [ -e " + pidfile + " ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done";
        const CommandResult r = run_command({"unshare", "--pid", "--fork", "--kill-child", "/bin/sh", "-c", init});
        EXPECT_NE(r.output.find("parent=0"), std::string::npos) << "the shell is not PID 1: " << r.output;
        EXPECT_NE(r.output.find(c.status), std::string::npos) << r.output << sandbox->log();
        EXPECT_TRUE(sandbox->log_has(c.logged)) << sandbox->log();
        EXPECT_FALSE(sandbox->root.exists("var/run/orvane_sweeper.pid"));
        sandbox.reset();
    }
}

TEST_F(Sweeper, LoadMessagePublishesAMap)
{
    start();
    SweeperSandbox& s = *sandbox;
    load_and_wait(share_pair(1), "map1");
    EXPECT_EQ(current_index(), 1);
    EXPECT_FALSE(s.root.exists("import/map1-size.json"));
    EXPECT_FALSE(s.root.exists("import/map1-data.json"));
    EXPECT_TRUE(fs::exists(s.root.map_file()));
    EXPECT_TRUE(SweeperSandbox::wait_for([&] { return s.log_has("sweeper sends MSG_CMD_LOAD_DONE"); }));
    EXPECT_NE(s.root.perm_log_lines().back().find("Successfully processed permission map"), std::string::npos);

    {
        CurrentMap map;
        ASSERT_NE(map.addr, nullptr);
        uint32_t offset = 0;
        EXPECT_EQ(lookup(map.addr, "/Shared/Docs", &offset), SHM_MEMBE_OK_NAMEREMAPPED);
    }

    // A reader keeps the old map while the next one is published; the old
    // segment goes when it detaches.
    auto* old_map = new CurrentMap;
    const int old_id = shmget(orvane::paths::map_slot_key(1), 0, 0);
    ASSERT_NE(old_id, -1);
    load_and_wait(share_pair(2), "map2");
    EXPECT_EQ(current_index(), 0);
    shmid_ds ds{};
    ASSERT_EQ(shmctl(old_id, IPC_STAT, &ds), 0);
    EXPECT_TRUE(ds.shm_perm.mode & SHM_DEST);
    EXPECT_EQ(map_name_of(old_map->addr), "map1");  // still whole for its reader
    delete old_map;
    EXPECT_NE(shmctl(old_id, IPC_STAT, &ds), 0);
}

// The operator's way to publish a pair: the outcome from the permission log,
// the map in force afterwards, and the operator's own files left alone.
TEST_F(Sweeper, OrvaneLoadPublishesAPairAndSaysHowItEnded)
{
    start();
    SweeperSandbox& s = *sandbox;
    const auto [good_size, good_data] = share_pair(1);
    // Announces one ACE more than the data holds.
    const std::string short_size = size_json(4, 3, 2 + 7 + 5 + 8, "map2");
    s.root.write("ops/good-size.json", good_size);
    s.root.write("ops/good-data.json", good_data);
    s.root.write("ops/short-size.json", short_size);
    const std::string good = s.root.at("ops/good-size.json"), data = s.root.at("ops/good-data.json");
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        const char* said;
        const char* in_force;
    } cases[] = {
        {"a good pair", {good, data}, 0, "in force: map \"map1\", generation", "map1"},
        {"counts that disagree with the data", {s.root.at("ops/short-size.json"), data}, 1,
         "Failed processing permission map", "map1"},
        {"a data file that is not there", {good, s.root.at("ops/none.json")}, 2, "is not a readable file", "map1"},
        {"no daemon on the socket", {"--socket", s.root.at("run/nobody.sock"), good, data}, 3,
         "does not answer on", "map1"},
        {"one file only", {good}, 2, "usage: orvane-load", "map1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expect_orvane_load(c.args, c.status, c.said, c.in_force);
    }
    EXPECT_TRUE(s.root.exists("ops/good-size.json") && s.root.exists("ops/good-data.json") &&
                s.root.exists("ops/short-size.json"));
    EXPECT_TRUE(fs::is_empty(s.root.at("var/lib/orvane/load"))) << "copies left behind";
}

// Generations only move forward: a pair older than the map in force is
// refused with the reason in the permission log and its files kept, unless
// the operator forces it; the same generation, or a newer one, loads.
TEST_F(Sweeper, AnOlderGenerationIsRefusedUnlessForced)
{
    start();
    SweeperSandbox& s = *sandbox;
    struct Step {
        const char* what;
        int n;
        uint32_t generation;
        bool force;
        int status;
        const char* said;  // by orvane-load, the permission log's lines among it
        const char* in_force;
    } steps[] = {
        {"a first map", 1, 5, false, 0, "in force: map \"map1\", generation 5", "map1"},
        {"an older generation", 2, 4, false, 1, "generation 4 is older than generation 5 in force: refused", "map1"},
        {"the same generation", 3, 5, false, 0, "in force: map \"map3\", generation 5", "map3"},
        {"an older generation, forced", 4, 2, true, 0, "replaces the newer generation 5 in force: forced", "map4"},
        {"newer than the forced one", 5, 3, false, 0, "in force: map \"map5\", generation 3", "map5"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const auto [size, data] = share_pair(step.n, step.generation);
        const std::string stem = "ops/map" + std::to_string(step.n);
        s.root.write(stem + "-size.json", size);
        s.root.write(stem + "-data.json", data);
        std::vector<std::string> args;
        if (step.force)
            args.push_back("--force");
        args.push_back(s.root.at(stem + "-size.json"));
        args.push_back(s.root.at(stem + "-data.json"));
        expect_orvane_load(args, step.status, step.said, step.in_force);
    }

    // The messenger itself keeps a refused pair's files: nothing was loaded.
    auto [size, data] = s.write_pair("old", share_pair(6, 1).first, share_pair(6, 1).second);
    ASSERT_TRUE(s.send_load(size, data));
    EXPECT_TRUE(SweeperSandbox::wait_for([&] { return s.log_has("generation 1 is older than generation 3"); }));
    EXPECT_TRUE(SweeperSandbox::wait_for([&] { return s.log_has("result=1"); }));
    EXPECT_TRUE(fs::exists(size) && fs::exists(data));
}

// The two halves of a publication that several nodes make together: a
// prepared map waits beside the one in force, the map file unchanged, until
// a commit of its generation renames its file into place and switches.
TEST_F(Sweeper, APreparedMapComesIntoForceAtItsCommit)
{
    start();
    SweeperSandbox& s = *sandbox;
    const auto write_ops = [&](int n, uint32_t generation) {
        const auto [size, data] = share_pair(n, generation);
        const std::string stem = "ops/map" + std::to_string(n);
        s.root.write(stem + "-size.json", size);
        s.root.write(stem + "-data.json", data);
        return std::vector<std::string>{s.root.at(stem + "-size.json"), s.root.at(stem + "-data.json")};
    };
    const auto map_file_generation = [&](const std::string& path) -> long long {
        std::ifstream in(path, std::ios::binary);
        orvane_be_header_t header{};
        return in.read(reinterpret_cast<char*>(&header), sizeof header) ? header.generationnum : -1;
    };
    const auto pair = [&](int n, uint32_t generation, std::vector<std::string> options) {
        const auto files = write_ops(n, generation);
        options.insert(options.end(), files.begin(), files.end());
        return options;
    };
    struct Step {
        const char* what;
        std::vector<std::string> args;
        int status;
        const char* said;
        const char* in_force;
        long long map_file;  // the generation the map file holds afterwards
        bool prepared;       // a prepared file waits afterwards
    } steps[] = {
        {"a first map", pair(1, 5, {}), 0, "in force: map \"map1\", generation 5", "map1", 5, false},
        {"prepared", pair(2, 6, {"--prepare"}), 0, "prepared: map \"map2\", generation 6", "map1", 5, true},
        {"a commit of another generation", {"--commit", "7"}, 1,
         "No prepared permission map of generation 7 to commit", "map1", 5, true},
        {"its commit", {"--commit", "6"}, 0, "Committed permission map \"map2\" generation 6 at ", "map2", 6, false},
        {"the same commit again", {"--commit", "6"}, 1, "No prepared permission map of generation 6", "map2", 6,
         false},
        {"an older generation prepared", pair(3, 4, {"--prepare"}), 1, "generation 4 is older than generation 6",
         "map2", 6, false},
        {"prepared again", pair(4, 8, {"--prepare"}), 0, "generation 8 beside the map in force", "map2", 6, true},
        {"a load meanwhile", pair(5, 9, {}), 0, "in force: map \"map5\", generation 9", "map5", 9, false},
        {"the commit of what that load replaced", {"--commit", "8"}, 1, "No prepared permission map of generation 8",
         "map5", 9, false},
        {"a commit and a prepare at once", {"--commit", "8", "--prepare"}, 2, "usage: orvane-load", "map5", 9, false},
        {"a commit that names no generation", {"--commit", "eight"}, 2, "--commit wants a generation", "map5", 9,
         false},
        {"a commit with files", {"--commit", "8", "a.json", "b.json"}, 2, "usage: orvane-load", "map5", 9, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        expect_orvane_load(step.args, step.status, step.said, step.in_force);
        EXPECT_EQ(map_file_generation(s.root.map_file()), step.map_file);
        EXPECT_EQ(fs::exists(s.root.map_file() + ".prepared"), step.prepared);
    }
}

TEST_F(Sweeper, RequestsDuringALoadWaitAndOnlyTheNewestRuns)
{
    start();
    SweeperSandbox& s = *sandbox;
    for (int pending : {1, 3}) {
        SCOPED_TRACE(std::to_string(pending) + " requests during one load");
        const std::string big = "big" + std::to_string(pending);
        const auto big_files = big_pair(400000, big);
        auto [bsize, bdata] = s.write_pair(big, big_files.first, big_files.second);
        std::vector<std::pair<std::string, std::string>> later;
        for (int i = 1; i <= pending; ++i) {
            const std::string name = "map" + std::to_string(10 * pending + i);
            later.push_back(s.write_pair(name, share_pair(10 * pending + i).first, share_pair(10 * pending + i).second));
        }
        ASSERT_TRUE(s.send_load(bsize, bdata));
        ASSERT_TRUE(SweeperSandbox::wait_for([&] { return s.root.exists("var/run/orvane_messenger_load.pid"); }));
        for (const auto& [size, data] : later)
            ASSERT_TRUE(s.send_load(size, data));
        const std::string last = "map" + std::to_string(10 * pending + pending);
        ASSERT_TRUE(SweeperSandbox::wait_for([&] {
            CurrentMap map;
            return map.addr != nullptr && map_name_of(map.addr) == last;
        }, std::chrono::seconds(30)));
        // Only the newest of the waiting requests ran: the others kept their files.
        for (size_t i = 0; i + 1 < later.size(); ++i)
            EXPECT_TRUE(fs::exists(later[i].first)) << later[i].first;
        EXPECT_FALSE(fs::exists(later.back().first));
        EXPECT_TRUE(s.log_has("a previous update is in progress copying to backup"));
        EXPECT_TRUE(s.log_has("load a pending permmap succesfully"));
    }
}

TEST_F(Sweeper, MalformedMessagesAreDropped)
{
    start();
    SweeperSandbox& s = *sandbox;
    auto [size, data] = s.write_pair("m", share_pair(5).first, share_pair(5).second);

    std::vector<unsigned char> lying = SweeperSandbox::load_message(size, data);
    reinterpret_cast<uint32_t*>(lying.data())[1] = static_cast<uint32_t>(lying.size() + 40);
    ASSERT_TRUE(s.send_raw(lying));
    EXPECT_TRUE(SweeperSandbox::wait_for([&] {
        return s.log_has("expected " + std::to_string(lying.size() + 40) + " bytes, got " + std::to_string(lying.size()) +
                         " for message");
    }));

    // A header announcing a 1010-byte path in a message that is whole.
    std::vector<unsigned char> oversized = SweeperSandbox::load_message(size, data);
    reinterpret_cast<uint32_t*>(oversized.data())[2] = 1010;
    ASSERT_TRUE(s.send_raw(oversized));
    EXPECT_TRUE(SweeperSandbox::wait_for([&] { return s.log_has("bad load message, sizes"); }));
    EXPECT_TRUE(SweeperSandbox::wait_for([&] { return s.log_has("load_perm_map exit load_msg="); }));
    EXPECT_TRUE(s.log_has("result=1"));

    // A path with a zero byte inside: its beginning names another file that
    // exists, which must not be loaded in its place.
    {
        const std::string prefix_size = size.substr(0, size.size() - 5);  // ".json" cut off
        fs::copy_file(size, prefix_size, fs::copy_options::overwrite_existing);
        std::string with_zero = prefix_size;
        with_zero.push_back('\0');
        with_zero += ".json";
        std::vector<unsigned char> message = SweeperSandbox::load_message(with_zero, data);
        ASSERT_TRUE(s.send_raw(message));
        EXPECT_TRUE(SweeperSandbox::wait_for([&] { return s.log_has("a path holds a zero byte, nothing loaded"); }));
        EXPECT_TRUE(fs::exists(prefix_size) && fs::exists(data)) << "nothing was loaded or consumed";
        fs::remove(prefix_size);
    }

    // Commands it does not know, and flags on anything but a load.
    for (const uint32_t command : {9u, MSG_CMD_LOAD_DONE | MSG_LOAD_FORCE, MSG_CMD_LOAD | 0x400u}) {
        const uint32_t unknown[2] = {command, 8};
        ASSERT_TRUE(s.send_raw(
            {reinterpret_cast<const unsigned char*>(unknown), reinterpret_cast<const unsigned char*>(unknown) + 8}));
        EXPECT_TRUE(SweeperSandbox::wait_for(
            [&] { return s.log_has("invalid message command " + std::to_string(command)); }));
    }

    // Nothing of that stuck the messenger: a good request still loads.
    EXPECT_TRUE(fs::exists(size) && fs::exists(data));
    load_and_wait(share_pair(6), "map6");
}

TEST_F(Sweeper, OnlyRootAndOnlyRegularFilesCanBeLoaded)
{
    start();
    SweeperSandbox& s = *sandbox;
    const auto pair = s.write_pair("u", share_pair(7).first, share_pair(7).second);
    const std::string size = pair.first, data = pair.second;
    auto user = account(kUser1);
    ASSERT_TRUE(user.has_value());
    const std::string refused = run_in_child([&]() -> std::string {
        if (setgroups(0, nullptr) != 0 || setgid(user->gid) != 0 || setuid(user->uid) != 0)
            return "cannot become the test user";
        return s.send_load(size, data) ? "a test user could send a load request" : "";
    });
    EXPECT_EQ(refused, "");

    fs::create_symlink(size, s.root.at("import/link-size.json"));
    ASSERT_TRUE(s.send_load(s.root.at("import/link-size.json"), data));
    EXPECT_TRUE(SweeperSandbox::wait_for([&] { return s.log_has("not a regular file, nothing loaded"); }));
    EXPECT_TRUE(fs::exists(size));
    EXPECT_TRUE(fs::exists(data));
    EXPECT_TRUE(fs::is_symlink(s.root.at("import/link-size.json")));
    EXPECT_FALSE(fs::exists(s.root.map_file()));
}

TEST_F(Sweeper, RestartKeepsTheMapInForceAndRepublishesTheMapFile)
{
    start();
    load_and_wait(share_pair(1), "map1");  // published in slot 1
    ASSERT_TRUE(sandbox->shut_down_daemon());
    // The daemon took its messenger with it; the map stays served while no
    // daemon runs.
    EXPECT_TRUE(sandbox->log_has("cleanup_messenger executed"));
    EXPECT_TRUE(sandbox->processes().empty());
    {
        CurrentMap map;
        ASSERT_NE(map.addr, nullptr);
        EXPECT_EQ(map_name_of(map.addr), "map1");
    }

    // The service manager removes the lock file at stop.
    fs::remove(sandbox->root.at("var/lock/subsys/orvane_sweeper"));
    CommandResult r = sandbox->start();
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(sandbox->log_has("keeping the published map of slot 1 in force"));
    // The map file is republished into the other slot.
    ASSERT_TRUE(SweeperSandbox::wait_for([] { return current_index() == 0; }));
    CurrentMap map;
    ASSERT_NE(map.addr, nullptr);
    EXPECT_EQ(map_name_of(map.addr), "map1");
    EXPECT_EQ(shmget(orvane::paths::map_slot_key(1), 0, 0), -1);
}

// Readers keep attaching the current map and looking paths up while the
// daemon publishes a few hundred maps: every map a reader gets is whole.
TEST_F(Sweeper, ReadersSeeOnlyWholeMapsWhileMapsArePublished)
{
    start();
    load_and_wait(share_pair(0), "map0");

    constexpr int kReaders = 3, kMaps = 200;
    std::vector<pid_t> readers;
    for (int r = 0; r < kReaders; ++r) {
        const pid_t pid = fork();
        if (pid == 0) {
            long seen = 0;
            while (!fs::exists(sandbox->root.at("stop-readers"))) {
                void* map = get_perm_map_addr();
                if (map == nullptr)
                    continue;  // a map removed between lookup and attach
                const std::string name = map_name_of(map);
                const int generation = std::atoi(name.c_str() + 3);
                uint32_t offset = 0;
                orvane_acl_t* acl = nullptr;
                const bool whole = name.rfind("map", 0) == 0 && lookup(map, "/Shared", &offset) == SHM_MEMBE_OK &&
                                   get_nonempty_orvaneacl_fromfselemoffset(map, offset, &acl) == SHM_MEMBE_OK &&
                                   acl->num_aces == 1 &&
                                   reinterpret_cast<orvane_ace_t*>(acl->ace_list_head.first_elem)->trustee.uid ==
                                       static_cast<uid_t>(10000 + generation);
                free_orvane_acl(acl);
                std::free(acl);
                put_perm_map_addr(map);
                if (!whole)
                    _exit(1);
                ++seen;
            }
            _exit(seen > 0 ? 0 : 2);
        }
        readers.push_back(pid);
    }

    for (int g = 1; g <= kMaps; ++g)
        load_and_wait(share_pair(g), "map" + std::to_string(g));
    sandbox->root.write("stop-readers", "");
    for (pid_t pid : readers) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status)) << "reader ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    // The first map went to slot 1 and every load alternates; the other
    // slot's segment is gone.
    const int current = kMaps % 2 == 0 ? 1 : 0;
    EXPECT_EQ(current_index(), current);
    EXPECT_NE(shmget(orvane::paths::map_slot_key(current), 0, 0), -1);
    EXPECT_EQ(shmget(orvane::paths::map_slot_key(1 - current), 0, 0), -1);
}
