// The daemon's notices with a real daemon: changes of the refresh markers
// are counted, the board stops vouching as soon as its daemon stops (or a
// few seconds after it was killed), and a process that kept the staging
// buffer attached writes into the new buffer of a restarted daemon.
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

#include "daemon_test.h"
#include "send_event.h"
#include "events/notices.h"
#include "frames.h"
#include "orvane/events.h"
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
