// The daemon's notices with a real daemon: changes of the refresh markers
// are counted, the board stops vouching as soon as its daemon stops (or a
// few seconds after it was killed), a process that kept the staging buffer
// attached writes into the new buffer of a restarted daemon, and one that
// kept a map judges with the new one as soon as it is published.
#include <sys/time.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/sem.h>

#include "common/fixed_paths.h"
#include "daemon_test.h"
#include "send_event.h"
#include "events/notices.h"
#include "frames.h"
#include "orvane/events.h"
#include "orvane/map_slots.h"
#include "orvane/permmap_image.h"
#include "permmap/current_map.h"
#include "test_maps.h"
#include "test_users.h"
#include "vfs_event.pb-c.h"
#include "wait.h"

using namespace orvane::test;
namespace notices = orvane::notices;

namespace {

uint64_t changes(const notices::Board* board) { return board->marker_changes.load(); }

void set_mtime(const std::string& path, time_t when)
{
    const timeval times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimes(path.c_str(), times), 0) << path;
}

class Notices : public DaemonTest {};

}  // namespace

TEST_F(Notices, EveryKindOfMarkerChangeIsCounted)
{
    start();
    const std::string marker = sandbox->root.at("etc/orvane/permission_refresh");
    const std::string groupmap = sandbox->root.at("etc/orvane/groupmap_refresh");
    std::ofstream(marker) << "";
    const notices::Board* board = nullptr;
    ASSERT_TRUE(wait_until([&] { return (board = notices::live_board()) != nullptr; }, std::chrono::seconds(5)));

    const struct {
        const char* what;
        std::function<void()> change;
    } cases[] = {
        {"the permission marker touched", [&] { set_mtime(marker, time(nullptr) + 3); }},
        {"the permission marker removed", [&] { std::filesystem::remove(marker); }},
        {"the permission marker made again", [&] { std::ofstream(marker) << ""; }},
        {"a new group map renamed into place",
         [&] {
             std::ofstream(groupmap + ".new") << "new";
             std::filesystem::rename(groupmap + ".new", groupmap);
         }},
        {"the group map written in place", [&] { std::ofstream(groupmap, std::ios::app) << "more"; }},
    };
    for (const auto& c : cases) {
        const uint64_t before = changes(board);
        c.change();
        EXPECT_TRUE(wait_until([&] { return changes(board) != before; }, std::chrono::seconds(5))) << c.what;
    }
}

TEST_F(Notices, TheBoardStopsVouchingWithItsDaemon)
{
    const struct {
        const char* what;
        bool (SweeperSandbox::*end)();
        std::chrono::seconds within;
    } endings[] = {
        {"an orderly stop", &SweeperSandbox::shut_down_daemon, std::chrono::seconds(2)},
        // A killed daemon leaves its board: its stamp goes stale.
        {"a kill", &SweeperSandbox::kill_daemon, std::chrono::seconds(notices::kStaleAfterMs / 1000 + 3)},
    };
    for (const auto& e : endings) {
        start();
        ASSERT_TRUE(wait_until([] { return notices::live_board() != nullptr; }, std::chrono::seconds(5))) << e.what;
        ASSERT_TRUE((sandbox.get()->*e.end)()) << e.what;
        EXPECT_TRUE(wait_until([] { return notices::live_board() == nullptr; }, e.within)) << e.what;
        sandbox.reset();
    }
}

// One worker process writes an event, keeps its attachment of the buffer
// while the daemon restarts (an orderly stop removes the buffer, the new
// daemon makes another), and writes again: the second event must reach the
// new buffer, not the removed one.
TEST_F(Notices, AKeptStagingAttachmentFollowsARestartedDaemon)
{
    start();
    sandbox->use_daemon_config();
    int to_worker[2], to_test[2];
    ASSERT_EQ(pipe(to_worker), 0);
    ASSERT_EQ(pipe(to_test), 0);
    const pid_t worker = fork();
    ASSERT_NE(worker, -1);
    if (worker == 0) {
        char go = 0;
        const bool ok = become_worker(kUser1).empty() && send_event("before") == 0 && write(to_test[1], "1", 1) == 1 &&
                        read(to_worker[0], &go, 1) == 1 && send_event("after") == 0;
        _exit(ok ? 0 : 1);
    }
    // Whatever way the test ends, the worker does not outlive it.
    struct Reap {
        pid_t pid;
        int fds[4];
        ~Reap()
        {
            for (int fd : fds)
                close(fd);
            if (pid > 0 && kill(pid, SIGKILL) == 0)
                waitpid(pid, nullptr, 0);
        }
    } reap{worker, {to_worker[0], to_worker[1], to_test[0], to_test[1]}};
    char done = 0;
    ASSERT_EQ(read(to_test[0], &done, 1), 1);
    ASSERT_EQ(flush_staging_buffer(), 1);
    ASSERT_TRUE(sandbox->shut_down_daemon());
    std::filesystem::remove(sandbox->root.at("var/lock/subsys/orvane_sweeper"));  // the service manager's part
    ASSERT_EQ(sandbox->start().exit_code, 0);
    ASSERT_TRUE(wait_until([] { return notices::live_board() != nullptr; }, std::chrono::seconds(5)));
    ASSERT_EQ(write(to_worker[1], "1", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(worker, &status, 0), worker);
    reap.pid = 0;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    ASSERT_EQ(flush_staging_buffer(), 1);
    std::vector<std::string> paths;
    for (const std::string& file : files_with_prefix(sandbox->staging_dir(), "pending_"))
        for (const ChangeEvent& e : read_change_events(file))
            paths.push_back(e.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"before", "after"}));
}

namespace {

// A worker process that lives through the test: for each question it
// answers with the name of the map it judges with, keeping its attachment
// between questions as a Samba worker does.
class KeptMapWorker {
public:
    KeptMapWorker()
    {
        if (pipe(ask_) != 0 || pipe(answer_) != 0)
            return;
        pid_ = fork();
        if (pid_ != 0)
            return;
        if (!become_worker(kUser1).empty())
            _exit(1);
        char question = 0;
        while (read(ask_[0], &question, 1) == 1) {
            const void* map = orvane::permmap::current_map();
            char name[sizeof(orvane_be_header_t::mapname) + 1] = {};
            if (map != nullptr)
                std::snprintf(name, sizeof name, "%s", static_cast<const orvane_be_header_t*>(map)->mapname);
            if (write(answer_[1], name, sizeof name) != static_cast<ssize_t>(sizeof name))
                _exit(1);
        }
        _exit(0);
    }
    ~KeptMapWorker()
    {
        for (int fd : {ask_[0], ask_[1], answer_[0], answer_[1]})
            close(fd);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    std::string map_name()
    {
        char name[sizeof(orvane_be_header_t::mapname) + 1] = {};
        if (pid_ <= 0 || write(ask_[1], "?", 1) != 1 || read(answer_[0], name, sizeof name) != sizeof name)
            return "<no answer>";
        return name;
    }

private:
    int ask_[2] = {-1, -1}, answer_[2] = {-1, -1};
    pid_t pid_ = -1;
};

}  // namespace

// Every change the daemon makes to the map semaphore set is counted on the
// board, and a worker that kept a map judges with the new one at its first
// verdict after the swap. A change made outside the library (root's hand on
// the set) is not counted, and still ends the kept map within moments.
TEST_F(Notices, AKeptMapFollowsEverySwap)
{
    start();
    auto load = [&](int generation) {
        const std::string name = "map" + std::to_string(generation);
        const auto pair = share_pair(generation);
        auto [size, data] = sandbox->write_pair(name, pair.first, pair.second);
        return sandbox->send_load(size, data) &&
               wait_until([&] { return SweeperSandbox::served_map() == name; }, std::chrono::seconds(10));
    };
    ASSERT_TRUE(load(1));
    const notices::Board* board = nullptr;
    ASSERT_TRUE(wait_until([&] { return (board = notices::live_board()) != nullptr; }, std::chrono::seconds(5)));

    KeptMapWorker worker;
    for (int generation = 2; generation <= 4; ++generation) {
        ASSERT_EQ(worker.map_name(), "map" + std::to_string(generation - 1));
        const uint64_t before = board->map_set_changes.load();
        ASSERT_TRUE(load(generation));
        // The loader counts again just after its flip, which the served map
        // may show first.
        EXPECT_TRUE(wait_until([&] { return board->map_set_changes.load() >= before + 2; }, std::chrono::seconds(5)))
            << "the swap was counted before and after";
        EXPECT_EQ(worker.map_name(), "map" + std::to_string(generation)) << "at the first verdict after the swap";
    }

    const int set = semget(ftok(orvane::paths::ftok_path().c_str(), ORVANE_MAP_SEM_PROJECT_ID), 2, 0);
    ASSERT_NE(set, -1);
    unsigned short unpublished[2] = {static_cast<unsigned short>(get_current_perm_table_index()), 0};
    ASSERT_EQ(semctl(set, 0, SETALL, unpublished), 0);
    EXPECT_TRUE(wait_until([&] { return worker.map_name().empty(); }, std::chrono::seconds(5)));
}
