// The map pipeline on an operator's worst day: loads killed half-way,
// damaged files, the daemon killed and restarted by hand, stalled clients.
// Whatever happens, a worker judges with a map that a completed load
// published, or with none (every operation in Shared denied); never with a
// half-built one, and never without a map when a good one exists.
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "child_process.h"
#include "common/fixed_paths.h"
#include "daemon_test.h"
#include "log_capture.h"
#include "events/config_block.h"
#include "orvane/lib_config.h"
#include "orvane/map_slots.h"
#include "orvane/permmap_image.h"
#include "permmap/current_map.h"
#include "sweeper_sandbox.h"
#include "test_maps.h"
#include "test_users.h"

using namespace orvane::test;
namespace fs = std::filesystem;

namespace {

class MapFaults : public DaemonTest {
protected:
    // Loads `pair` under `name` and waits until workers judge with it.
    void load_and_wait(const std::pair<std::string, std::string>& pair, const std::string& name)
    {
        auto [size, data] = sandbox->write_pair(name, pair.first, pair.second);
        ASSERT_TRUE(sandbox->send_load(size, data));
        ASSERT_TRUE(SweeperSandbox::wait_for([&] { return SweeperSandbox::served_map() == name; }))
            << "map " << name << " was not published";
    }

    // Sends a load and waits for its loader to end, whatever its outcome.
    void load_and_wait_for_end(const std::string& size, const std::string& data)
    {
        const size_t ended = sandbox->log_count("load_perm_map exit load_msg=");
        ASSERT_TRUE(sandbox->send_load(size, data));
        ASSERT_TRUE(SweeperSandbox::wait_for(
            [&] { return sandbox->log_count("load_perm_map exit load_msg=") > ended; }, std::chrono::seconds(30)));
    }

    // The folders built so far into the segment under `key` (0 when there is
    // none, or no header yet).
    static uint32_t folders_built(key_t key)
    {
        const int id = shmget(key, 0, 0);
        void* at = id == -1 ? reinterpret_cast<void*>(-1) : shmat(id, nullptr, SHM_RDONLY);
        if (at == reinterpret_cast<void*>(-1))
            return 0;
        const auto* h = static_cast<const volatile orvane_be_header_t*>(at);
        const uint32_t built = h->signature == ORVANE_BE_HEADER_SIGNATURE ? h->next_free_fselem / FSELEM_SIZE : 0;
        shmdt(at);
        return built;
    }

    // Starts a load of a large map and kills its loader once it has begun
    // building into the free slot: a half-built image is under that key.
    // With `everything`, the daemon and the messenger are killed first, so
    // that nobody is left to clean up after the loader.
    void kill_a_load_half_way(bool everything = false)
    {
        const auto big = big_pair(600000, "bigA");
        auto [size, data] = sandbox->write_pair("bigA", big.first, big.second);
        ASSERT_TRUE(sandbox->send_load(size, data));
        const key_t free_key = orvane::paths::map_slot_key(1 - get_current_perm_table_index());
        ASSERT_TRUE(SweeperSandbox::wait_for([&] { return shmget(free_key, 0, 0) != -1; }));
        // Killed once a thousand folders are in the image, however fast the
        // build runs.
        ASSERT_TRUE(SweeperSandbox::wait_for([&] { return folders_built(free_key) >= 1000; }));
        const pid_t loader = sandbox->loader_pid();
        ASSERT_GT(loader, 0);
        if (everything) {
            ASSERT_EQ(kill(sandbox->messenger_pid(), SIGKILL), 0);
            ASSERT_TRUE(sandbox->kill_daemon());
        }
        ASSERT_EQ(kill(loader, SIGKILL), 0);
        if (everything) {
            ASSERT_TRUE(SweeperSandbox::wait_for([&] { return sandbox->processes().empty(); }));
        }
    }

    // Starts the daemon again, as the service manager would after a stop,
    // and waits until its messenger has taken over the map semaphore set.
    void restart()
    {
        fs::remove(sandbox->root.at("var/lock/subsys/orvane_sweeper"));  // the service manager's part
        const size_t started = sandbox->log_count("create_perm_map_semaphore success");
        const CommandResult r = sandbox->start();
        ASSERT_EQ(r.exit_code, 0) << r.output;
        ASSERT_TRUE(SweeperSandbox::wait_for(
            [&] { return sandbox->log_count("create_perm_map_semaphore success") > started; }));
    }

    void truncate_map_file(size_t bytes) { fs::resize_file(sandbox->root.map_file(), bytes); }

    bool perm_log_has(const std::string& text) const
    {
        for (const std::string& line : sandbox->root.perm_log_lines())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }
};

void remove_map_semaphore()
{
    const int id = semget(ftok(orvane::paths::ftok_path().c_str(), ORVANE_MAP_SEM_PROJECT_ID), 0, 0);
    if (id != -1)
        semctl(id, 0, IPC_RMID);
}

}  // namespace

// A load killed half-way with the daemon and its messenger (nothing cleans
// up: the half-built image stays under the free slot's key), a damaged map
// file, and a start. The start keeps the map that was in force; if the map
// semaphore set was lost as well (a daemon of an earlier version removed it
// at stop), nothing is in force and everything in Shared is denied. The
// half-built image is never served, and the permission log and the system
// log say what happened.
TEST_F(MapFaults, AHalfBuiltImageIsNeverServed)
{
    struct Case {
        const char* what;
        bool empty;  // else cut to half its size
        bool set_lost;
        const char* served;  // what workers judge with after the restart
    } cases[] = {
        {"a truncated map file", false, false, "map1"},
        {"an empty map file", true, false, "map1"},
        {"a truncated map file, the set lost", false, true, ""},
        {"an empty map file, the set lost", true, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start();
        load_and_wait(share_pair(1), "map1");
        const key_t free_key = orvane::paths::map_slot_key(1 - get_current_perm_table_index());
        kill_a_load_half_way(true);
        ASSERT_NE(shmget(free_key, 0, 0), -1) << "no half-built image was left";
        EXPECT_EQ(SweeperSandbox::served_map(), "map1");

        truncate_map_file(c.empty ? 0 : fs::file_size(sandbox->root.map_file()) / 2);
        if (c.set_lost)
            remove_map_semaphore();
        const std::string none = "No permission map is in force", kept = "the map kept from before the restart";
        const size_t none_before = sandbox->log_count(none);  // the first start had no map file
        restart();
        ASSERT_TRUE(SweeperSandbox::wait_for(
            [&] { return sandbox->log_count(none) > none_before || sandbox->log_has(kept); }));
        EXPECT_EQ(SweeperSandbox::served_map(), c.served);
        if (c.set_lost) {
            EXPECT_GT(sandbox->log_count(none), none_before);
            EXPECT_TRUE(perm_log_has(none));
        } else {
            EXPECT_TRUE(sandbox->log_has("the map kept from before the restart stays in force"));
        }
        EXPECT_TRUE(perm_log_has(c.empty ? "not a regular file of a header's size" : "Failed processing permission map"));
        if (HasFailure())
            return;  // the fixture shows this sandbox's log
        sandbox.reset();
    }
}

// A map file that fails a check of mapverify (here an ACL signature) is not
// served at the next start: the map in force stays, and the permission log
// says why instead of "Successfully processed".
TEST_F(MapFaults, AMapFileThatFailsItsChecksIsNotServedAtStart)
{
    start();
    load_and_wait(share_pair(1), "map1");
    ASSERT_TRUE(sandbox->shut_down_daemon());
    {
        std::fstream file(sandbox->root.map_file(), std::ios::in | std::ios::out | std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        const std::string acl_signature("\xef\xcd\xef\xcd", 4);
        const size_t at = bytes.find(acl_signature, sizeof(orvane_be_header_t));
        ASSERT_NE(at, std::string::npos);
        file.seekp(static_cast<std::streamoff>(at));
        file.write("\0\0\0\0", 4);
    }
    const size_t lines = sandbox->root.perm_log_lines().size();
    restart();
    ASSERT_TRUE(SweeperSandbox::wait_for([&] { return perm_log_has("it is not served"); }));
    ASSERT_TRUE(SweeperSandbox::wait_for([&] { return sandbox->log_has("the map kept from before the restart"); }));
    EXPECT_EQ(SweeperSandbox::served_map(), "map1");
    EXPECT_TRUE(perm_log_has("is damaged (mapverify: check failed: acl->signature == ACLSIG)"));
    const std::vector<std::string> log = sandbox->root.perm_log_lines();
    for (size_t i = lines; i < log.size(); ++i)
        EXPECT_EQ(log[i].find("Successfully"), std::string::npos) << log[i];
}

// Pairs that do not make a map: each load fails, says why, and leaves the
// map in force served and the map file as it was.
TEST_F(MapFaults, BadPairsLeaveTheMapInForce)
{
    start();
    load_and_wait(share_pair(1), "map1");
    const std::string good_size = share_pair(2).first, good_data = share_pair(2).second;
    std::string deep = R"([{"NUMCHILDREN": 1}, {"DIR": "/", "CHILDREN": [{"NUMCHILDREN": 1})";
    for (int i = 0; i < 200000; ++i)
        deep += R"(, {"DIR": "d", "CHILDREN": [{"NUMCHILDREN": 1})";
    struct Case {
        const char* what;
        std::string size, data;
        const char* reason;  // in the permission log
    } cases[] = {
        {"a truncated data file", good_size, good_data.substr(0, good_data.size() / 2), "does not make a map"},
        {"an empty data file", size_json(1, 0, 0, "empty"), "", "does not make a map"},
        {"a garbage data file", good_size, std::string(500, '#') + good_data, "does not make a map"},
        {"a data file 200,000 levels deep that ends early", size_json(200002, 0, 400004, "deep"), deep,
         "does not make a map"},
        {"a data file of another shape", good_size, R"({"folders": [1, 2, 3], "acl": "none", "padding": ")" +
                                                        std::string(300, 'p') + R"("})",
         "does not make a map"},
        {"a child count too small", good_size,
         R"([{"NUMCHILDREN": 1}, {"DIR": "/", "CHILDREN": [{"NUMCHILDREN": 1}, {"DIR": "Shared"}, {"DIR": "Private"}]}])",
         "does not make a map"},
        {"counts too small for the data", size_json(2, 1, 4, "small"), good_data, "does not make a map"},
        {"a garbage size file", "not json at all", good_data, "Permission size file"},
        {"a size file announcing billions", size_json(4000000000u, 4, 22, "huge"), good_data, "Permission size file"},
    };
    std::ifstream in(sandbox->root.map_file(), std::ios::binary);
    const std::string map_file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto [size, data] = sandbox->write_pair("bad", c.size, c.data);
        const size_t lines = sandbox->root.perm_log_lines().size();
        load_and_wait_for_end(size, data);
        EXPECT_EQ(SweeperSandbox::served_map(), "map1");
        std::ifstream now(sandbox->root.map_file(), std::ios::binary);
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(now)), std::istreambuf_iterator<char>()), map_file);
        const std::vector<std::string> log = sandbox->root.perm_log_lines();
        ASSERT_GT(log.size(), lines);
        bool said_why = false;
        for (size_t i = lines; i < log.size(); ++i) {
            said_why = said_why || log[i].find(c.reason) != std::string::npos;
            EXPECT_EQ(log[i].find("Successfully processed"), std::string::npos) << log[i];
        }
        EXPECT_TRUE(said_why) << c.reason;
        EXPECT_TRUE(sandbox->log_has(c.reason)) << "the system log says why as well";
    }
    // The messenger still takes good loads.
    load_and_wait(share_pair(3), "map3");
}

// After kill -9 of the daemon alone, its messenger ends as well; one that
// somehow outlived it (held stopped here) is ended by the next start before
// it could touch what the new daemon owns, and its stop signal changes
// nothing. The appliance goes on serving the map in force throughout.
TEST_F(MapFaults, ALeftoverMessengerCannotShutOffAccess)
{
    for (bool held : {false, true}) {
        SCOPED_TRACE(held ? "a messenger held stopped" : "a messenger free to end");
        start();
        load_and_wait(share_pair(1), "map1");
        const pid_t old_messenger = sandbox->messenger_pid();
        ASSERT_GT(old_messenger, 0);
        if (held) {
            ASSERT_EQ(kill(old_messenger, SIGSTOP), 0);
        }
        ASSERT_TRUE(sandbox->kill_daemon());
        if (!held) {
            EXPECT_TRUE(SweeperSandbox::wait_for([&] {
                reap_children();  // this process inherits the messenger as its subreaper
                return kill(old_messenger, 0) != 0;
            })) << "the messenger outlived its daemon";
        }
        EXPECT_EQ(SweeperSandbox::served_map(), "map1");

        restart();
        if (held) {
            EXPECT_TRUE(sandbox->log_has("a messenger of an earlier daemon (pid " + std::to_string(old_messenger) +
                                         ") still listens"));
            EXPECT_TRUE(SweeperSandbox::wait_for([&] {
                reap_children();
                return kill(old_messenger, 0) != 0;
            }));
        }
        kill(old_messenger, SIGALRM);  // the service manager stopping what it thinks is the messenger
        kill(old_messenger, SIGCONT);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_NE(SweeperSandbox::served_map(), "");
        load_and_wait(share_pair(2), "map2");
        sandbox.reset();
    }
}

// A loader that dies leaves the messenger ready for the next load: what it
// left (its half-built segment, its pid file) is removed.
TEST_F(MapFaults, ADeadLoaderDoesNotWedgeTheMessenger)
{
    start();
    load_and_wait(share_pair(1), "map1");
    kill_a_load_half_way();
    ASSERT_TRUE(SweeperSandbox::wait_for([&] { return sandbox->log_has("its load is abandoned"); }));
    // the daemon says so before it clears what the loader left
    ASSERT_TRUE(SweeperSandbox::wait_for([&] { return sandbox->log_has("remnant messenger pidfile"); }));
    EXPECT_FALSE(sandbox->root.exists("var/run/orvane_messenger_load.pid"));
    EXPECT_EQ(shmget(orvane::paths::map_slot_key(1 - get_current_perm_table_index()), 0, 0), -1);
    load_and_wait(share_pair(2), "map2");
    EXPECT_FALSE(sandbox->log_has("a previous update is in progress"));
}

// A local client that sends a few bytes and keeps its connection open is
// dropped at its deadline; a load sent meanwhile runs without waiting for it.
TEST_F(MapFaults, AStalledClientDoesNotHoldBackALoad)
{
    start();
    const int stalled = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sandbox->socket_path().c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(connect(stalled, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(write(stalled, "\x01\x00\x00\x00", 4), 4);

    load_and_wait(share_pair(1), "map1");  // while the stalled connection is open
    EXPECT_TRUE(SweeperSandbox::wait_for([&] { return sandbox->log_has("sent 4 bytes and did not finish"); }));
    char byte;
    EXPECT_EQ(read(stalled, &byte, 1), 0) << "the messenger closed the stalled connection";
    close(stalled);
}

// Workers keep judging with the map in force while the daemon restarts:
// stopping the daemon removes nothing a map needs, and the new daemon keeps
// the map until its republication replaces it.
TEST_F(MapFaults, AWorkerKeepsItsMapThroughADaemonRestart)
{
    start();
    load_and_wait(share_pair(1), "map1");
    const std::string stop_file = sandbox->root.at("stop-worker");
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t worker = fork();
    if (worker == 0) {
        close(report[0]);
        if (!become_worker(kUser1).empty())
            _exit(2);
        long counts[2] = {0, 0};  // verdicts, and those without map1
        while (!fs::exists(stop_file)) {
            const void* map = orvane::permmap::current_map();
            ++counts[0];
            if (map == nullptr || std::string(static_cast<const orvane_be_header_t*>(map)->mapname) != "map1")
                ++counts[1];
        }
        (void)!write(report[1], counts, sizeof counts);
        _exit(0);
    }
    close(report[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(sandbox->shut_down_daemon());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    restart();
    ASSERT_TRUE(SweeperSandbox::wait_for([] { return get_current_perm_table_index() == 0; }));  // republished
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    sandbox->root.write("stop-worker", "");
    long counts[2] = {0, 0};
    EXPECT_EQ(read(report[0], counts, sizeof counts), static_cast<ssize_t>(sizeof counts));
    close(report[0]);
    int status = 0;
    waitpid(worker, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const long judged = counts[0], without_map = counts[1];
    EXPECT_GT(judged, 100);
    EXPECT_EQ(without_map, 0) << "of " << judged << " verdicts";
}

// An ordinary local account cannot change which map is in force: the map
// semaphore set is root's and only readable by others, and readers use a set
// or a slot only when root made it as the daemon does. Its own set, made
// while none existed, counts as no map, and the daemon replaces it; its own
// segment under a slot key is never attached.
TEST_F(MapFaults, LocalAccountsCannotChangeTheMapInForce)
{
    start();
    load_and_wait(share_pair(1), "map1");  // slot 1
    std::ifstream in(sandbox->root.map_file(), std::ios::binary);
    const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const key_t set_key = ftok(orvane::paths::ftok_path().c_str(), ORVANE_MAP_SEM_PROJECT_ID);
    const key_t slot0 = orvane::paths::map_slot_key(0), slot1 = orvane::paths::map_slot_key(1);

    // A segment of its own under a slot key, holding a whole image.
    auto own_segment = [&](key_t key) -> std::string {
        const int id = shmget(key, image.size(), IPC_CREAT | IPC_EXCL | 0644);
        void* at = id != -1 ? shmat(id, nullptr, 0) : reinterpret_cast<void*>(-1);
        if (at == reinterpret_cast<void*>(-1))
            return std::string("cannot make a segment: ") + std::strerror(errno);
        std::memcpy(at, image.data(), image.size());
        std::strcpy(static_cast<orvane_be_header_t*>(at)->mapname, "forged");
        shmdt(at);
        return "";
    };

    // With the daemon's set in place: no change of the index, no removal of
    // the published slot; a forged image under the free key changes nothing.
    EXPECT_EQ(run_in_child([&]() -> std::string {
                  if (const std::string err = become_local_account(kUser1); !err.empty())
                      return err;
                  const int set = semget(set_key, 2, 0);
                  sembuf flip{0, -1, IPC_NOWAIT};
                  if (set == -1 || semop(set, &flip, 1) != -1 || errno != EACCES)
                      return "the index could be changed";
                  unsigned short values[2] = {0, 1};
                  if (semctl(set, 0, SETALL, values) != -1)
                      return "the set could be overwritten";
                  if (shmctl(shmget(slot1, 0, 0), IPC_RMID, nullptr) != -1)
                      return "the published slot could be removed";
                  return own_segment(slot0);
              }),
              "");
    EXPECT_EQ(SweeperSandbox::served_map(), "map1");

    // A set of its own, made while the daemon's was gone, naming its own
    // segment: no map at all rather than the forged one.
    ASSERT_TRUE(sandbox->shut_down_daemon());
    remove_map_semaphore();
    EXPECT_EQ(run_in_child([&]() -> std::string {
                  if (const std::string err = become_local_account(kUser1); !err.empty())
                      return err;
                  const int set = semget(set_key, 2, IPC_CREAT | IPC_EXCL | 0644);
                  unsigned short values[2] = {0, 1};  // slot 0, published
                  if (set == -1 || semctl(set, 0, SETALL, values) != 0)
                      return std::string("cannot make a set: ") + std::strerror(errno);
                  return "";
              }),
              "");
    EXPECT_EQ(SweeperSandbox::served_map(), "");
    {
        LogCapture capture(0);
        orvane::permmap::release_current_map();
        EXPECT_EQ(orvane::permmap::current_map(), nullptr);
        EXPECT_TRUE(capture.contains("is not root's own")) << "refused with an error line";
    }

    // The daemon replaces the set; the forged segment is never served.
    restart();
    EXPECT_TRUE(sandbox->log_has("removing the foreign permission map semaphore set"));
    ASSERT_TRUE(SweeperSandbox::wait_for([] { return SweeperSandbox::served_map() == "map1"; }));

    // A root set naming a slot whose segment is not the loader's.
    const int current = get_current_perm_table_index();
    ASSERT_EQ(shmctl(shmget(orvane::paths::map_slot_key(current), 0, 0), IPC_RMID, nullptr), 0);
    EXPECT_EQ(run_in_child([&]() -> std::string {
                  const std::string err = become_local_account(kUser1);
                  return err.empty() ? own_segment(orvane::paths::map_slot_key(current)) : err;
              }),
              "");
    EXPECT_EQ(SweeperSandbox::served_map(), "");
    load_and_wait(share_pair(2), "map2");
    shmctl(shmget(orvane::paths::map_slot_key(current), 0, 0), IPC_RMID, nullptr);
}

// Readers never create the configuration block, so a daemon starts however
// many workers start meanwhile (each reads the configuration at module load).
TEST_F(MapFaults, TheDaemonStartsWhileWorkersKeepStarting)
{
    start();
    ASSERT_TRUE(sandbox->shut_down_daemon());
    const key_t block_key = orvane::config::block_key();
    const std::string stop_file = sandbox->root.at("stop-workers");
    const pid_t workers = fork();
    if (workers == 0) {
        while (!fs::exists(stop_file)) {
            const pid_t worker = fork();
            if (worker == 0)
                _exit(read_orvane_config() == 0 ? 0 : 1);
            waitpid(worker, nullptr, 0);
            usleep(10 * 1000);
        }
        _exit(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(shmget(block_key, 0, 0), -1) << "a worker created the configuration block";
    for (int round = 0; round < 3; ++round) {
        restart();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_TRUE(sandbox->shut_down_daemon());
    }
    restart();
    sandbox->root.write("stop-workers", "");
    waitpid(workers, nullptr, 0);
    const int id = shmget(block_key, 0, 0);
    ASSERT_NE(id, -1);
    shmid_ds ds{};
    ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_perm.cuid, 0u);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0644u);
}
