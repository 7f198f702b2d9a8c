// The staging buffer shared by every Samba process, with a real daemon
// owning it: writers in several processes, flushes into dump files, the
// rescan marker, and the daemon's shutdown.
#include <grp.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "identity/root.h"

#include "child_process.h"
#include "frames.h"
#include "common/fixed_paths.h"
#include "events/config_block.h"
#include "orvane/events.h"
#include "daemon_test.h"
#include "send_event.h"
#include "sweeper_sandbox.h"
#include "test_users.h"
#include "vfs_event.pb-c.h"

using namespace orvane::test;
namespace fs = std::filesystem;

namespace {

// Every change event of the dump files, in file order (dump names sort by
// time).
std::vector<ChangeEvent> read_dumps(const SweeperSandbox& s)
{
    std::vector<ChangeEvent> events;
    for (const std::string& file : files_with_prefix(s.staging_dir(), "pending_")) {
        const std::vector<ChangeEvent> in_file = read_change_events(file);
        events.insert(events.end(), in_file.begin(), in_file.end());
    }
    return events;
}

class Staging : public DaemonTest {
protected:
    void start(SweeperOptions options = {})
    {
        DaemonTest::start(options);
        if (!HasFatalFailure())
            sandbox->use_daemon_config();
    }
};

}  // namespace

TEST_F(Staging, ConcurrentWritersReachDumpFilesExactlyOnceInTheirOrder)
{
    start({.buffer_size = 16 * 1024});
    constexpr int kWriters = 4, kEvents = 400;
    std::vector<pid_t> writers;
    for (int w = 0; w < kWriters; ++w) {
        const pid_t pid = fork();
        if (pid == 0) {
            if (!become_worker(kUser1).empty())
                _exit(2);
            for (int i = 0; i < kEvents; ++i)
                if (send_event("/share/w" + std::to_string(w) + "/" + std::to_string(i)) != 0)
                    _exit(3);
            _exit(0);
        }
        writers.push_back(pid);
    }
    for (pid_t pid : writers) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    ASSERT_EQ(flush_staging_buffer(), 1);

    const std::vector<ChangeEvent> events = read_dumps(*sandbox);
    EXPECT_GT(sandbox->dump_files().size(), 1u) << "writers flushed at the threshold";
    std::map<int, int> next;  // writer -> next expected sequence number
    for (const ChangeEvent& e : events) {
        const size_t slash = e.path.find('/', 8);
        const int w = std::stoi(e.path.substr(8, slash - 8));
        const int seq = std::stoi(e.path.substr(slash + 1));
        EXPECT_EQ(seq, next[w]) << e.path;
        next[w] = seq + 1;
        EXPECT_EQ(e.uid, account(kUser1)->uid);
    }
    for (int w = 0; w < kWriters; ++w)
        EXPECT_EQ(next[w], kEvents) << "writer " << w;
    EXPECT_EQ(events.size(), static_cast<size_t>(kWriters * kEvents));
}

// The buffer holds the names users change, and what reaches it becomes the
// sync engine's work: an ordinary local account can neither read it, add to
// it, nor hold its semaphore. A buffer and semaphore such an account made
// before the daemon started are replaced by the daemon's own, and workers
// never use them meanwhile.
TEST_F(Staging, OnlyRootReadsWritesOrLocksTheBuffer)
{
    start();
    ASSERT_EQ(run_in_child([] {
                  const std::string err = become_worker(kUser1);
                  return !err.empty() ? err : send_event("/share/Private/ovtest1/secret.txt") == 0 ? "" : "write failed";
              }),
              "");
    const std::string key_file = orvane::paths::ftok_path();
    const key_t buffer_key = ftok(key_file.c_str(), ORVANE_STAGING_PROJECT_ID);
    const key_t semaphore_key = ftok(key_file.c_str(), ORVANE_STAGING_SEM_PROJECT_ID);
    EXPECT_EQ(run_in_child([&]() -> std::string {
                  if (const std::string err = become_local_account(kUser1); !err.empty())
                      return err;
                  if (shmat(shmget(buffer_key, 0, 0), nullptr, SHM_RDONLY) != reinterpret_cast<void*>(-1))
                      return "the buffer could be read";
                  sembuf take{0, -1, IPC_NOWAIT};
                  if (semop(semget(semaphore_key, 1, 0), &take, 1) != -1 || errno != EACCES)
                      return "the semaphore could be taken";
                  send_event("/share/forged");
                  return "";
              }),
              "");
    ASSERT_EQ(flush_staging_buffer(), 1);
    std::vector<ChangeEvent> events = read_dumps(*sandbox);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].path, "/share/Private/ovtest1/secret.txt");

    // Objects of the account's own under the keys while no daemon runs (once
    // the daemon's own, which outlive its stop, are removed).
    ASSERT_TRUE(sandbox->shut_down_daemon());
    shmctl(shmget(buffer_key, 0, 0), IPC_RMID, nullptr);
    semctl(semget(semaphore_key, 1, 0), 0, IPC_RMID);
    ASSERT_EQ(run_in_child([&]() -> std::string {
                  if (const std::string err = become_local_account(kUser1); !err.empty())
                      return err;
                  if (shmget(buffer_key, 64 * 1024, IPC_CREAT | IPC_EXCL | 0666) == -1 ||
                      semget(semaphore_key, 1, IPC_CREAT | IPC_EXCL | 0666) == -1)
                      return std::string("cannot make the objects: ") + std::strerror(errno);
                  return "";
              }),
              "");
    fs::remove(sandbox->root.at("orvane/.conf/orvane_event_status.dirty"));
    ASSERT_EQ(run_in_child([] {
                  const std::string err = become_worker(kUser1);
                  send_event("/share/while-away");
                  return err;
              }),
              "");
    const auto* foreign = static_cast<const staging_buffer_t*>(shmat(shmget(buffer_key, 0, 0), nullptr, SHM_RDONLY));
    ASSERT_NE(foreign, reinterpret_cast<const void*>(-1));
    EXPECT_EQ(foreign->num_records, 0u) << "a worker wrote into a buffer that is not the daemon's";
    shmdt(foreign);
    EXPECT_TRUE(sandbox->root.exists("orvane/.conf/orvane_event_status.dirty")) << "the lost event is marked";
    fs::remove(sandbox->root.at("var/lock/subsys/orvane_sweeper"));
    ASSERT_EQ(sandbox->start().exit_code, 0);
    for (key_t key : {buffer_key}) {
        shmid_ds ds{};
        ASSERT_EQ(shmctl(shmget(key, 0, 0), IPC_STAT, &ds), 0);
        EXPECT_EQ(ds.shm_perm.cuid, 0u);
        EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u);
    }
    semid_ds sds{};
    ASSERT_EQ(semctl(semget(semaphore_key, 1, 0), 0, IPC_STAT, &sds), 0);
    EXPECT_EQ(sds.sem_perm.cuid, 0u);
    EXPECT_EQ(sds.sem_perm.mode & 0777, 0600u);
    ASSERT_EQ(run_in_child([] {
                  const std::string err = become_worker(kUser1);
                  send_event("/share/after");
                  return err;
              }),
              "");
    ASSERT_EQ(flush_staging_buffer(), 1);
    events = read_dumps(*sandbox);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].path, "/share/after");
}

TEST_F(Staging, RootEventsNeverReachTheBuffer)
{
    start();
    EXPECT_EQ(send_event("/share/as-root"), -1);  // this process runs as root
    staging_buffer_t* buffer = get_eventstore_staging_buffer();
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->num_records, 0u);
    put_eventstore_staging_buffer(buffer);
}

TEST_F(Staging, AWriterKilledHoldingTheSemaphoreDoesNotBlockOthers)
{
    start();
    const pid_t holder = fork();
    if (holder == 0) {
        if (!become_worker(kUser1).empty())
            _exit(2);
        orvane::Root root;  // workers take the semaphore as root
        if (wait_eventstore_semaphore() != 0)
            _exit(2);
        raise(SIGKILL);
    }
    int status = 0;
    waitpid(holder, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    const std::string wrote = run_in_child([] {
        std::string err = become_worker(kUser1);
        if (!err.empty())
            return err;
        alarm(10);  // a wait that never ends fails the test instead of hanging it
        return send_event("/share/after-the-kill") == 0 ? std::string() : std::string("write failed");
    });
    EXPECT_EQ(wrote, "");
    staging_buffer_t* buffer = get_eventstore_staging_buffer();
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->num_records, 1u);
    put_eventstore_staging_buffer(buffer);
}

TEST_F(Staging, FlushResults)
{
    start();
    const std::string marker = sandbox->root.at("orvane/.conf/orvane_event_status.dirty");

    // An empty buffer flushes to nothing.
    EXPECT_EQ(flush_staging_buffer(), 1);
    EXPECT_TRUE(sandbox->dump_files().empty());

    ASSERT_EQ(run_in_child([] {
                  std::string err = become_worker(kUser1);
                  return err.empty() && send_event("/share/a") != 0 ? "write failed" : err;
              }),
              "");
    // A failing flush marks the rescan and keeps the frames; no partial dump.
    fs::rename(sandbox->staging_dir(), sandbox->root.at("staging-away"));
    EXPECT_EQ(flush_staging_buffer(), -1);
    std::ifstream in(marker, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, std::string("missing staging directory\n") + '\0');
    EXPECT_TRUE(fs::is_empty(sandbox->root.at("staging-away")));
    fs::rename(sandbox->root.at("staging-away"), sandbox->staging_dir());

    EXPECT_EQ(flush_staging_buffer(), 1);
    ASSERT_EQ(read_dumps(*sandbox).size(), 1u);
    staging_buffer_t* buffer = get_eventstore_staging_buffer();
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->next_offset, 16u);
    EXPECT_EQ(buffer->num_records, 0u);
    const auto* bytes = reinterpret_cast<const unsigned char*>(buffer);
    EXPECT_TRUE(std::all_of(bytes + 16, bytes + 64 * 1024, [](unsigned char b) { return b == 0; }));
    put_eventstore_staging_buffer(buffer);

    // A shorter reason leaves the tail of the earlier one behind its NUL.
    mark_event_db_as_rescan_needed("short\n");
    std::ifstream again(marker, std::ios::binary);
    std::string now((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
    EXPECT_EQ(now, std::string("short\n") + '\0' + " staging directory\n" + '\0');
}

TEST_F(Staging, ThresholdDecidesWhenWritersFlush)
{
    struct Case {
        int pct;
        int events;
        size_t dumps;  // dump files after the writes, before any other flush
    } cases[] = {
        {0, 3, 2},    // every write flushes first (the first finds nothing to write)
        {150, 1, 0},  // above 99: 80 %, not reached by one event
        {-1, 1, 0},   // an absent threshold never triggers
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("threshold " + std::to_string(c.pct));
        start({.threshold_pct = c.pct});
        ASSERT_EQ(run_in_child([&] {
                      std::string err = become_worker(kUser1);
                      for (int i = 0; err.empty() && i < c.events; ++i)
                          if (send_event("/share/t" + std::to_string(i)) != 0)
                              err = "write failed";
                      return err;
                  }),
                  "");
        EXPECT_EQ(sandbox->dump_files().size(), c.dumps);
        sandbox.reset();
    }
}

TEST_F(Staging, AnEventLargerThanTheBufferIsDroppedAndMarked)
{
    start({.buffer_size = 512});
    const std::string err = run_in_child([] {
        std::string e = become_worker(kUser1);
        if (!e.empty())
            return e;
        return send_event("/share/" + std::string(600, 'x')) == 0 ? std::string() : std::string("framing failed");
    });
    EXPECT_EQ(err, "");
    staging_buffer_t* buffer = get_eventstore_staging_buffer();
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->num_records, 0u);
    put_eventstore_staging_buffer(buffer);
    EXPECT_TRUE(sandbox->log_has("no room in the staging buffer"));
    std::ifstream in(sandbox->root.at("orvane/.conf/orvane_event_status.dirty"));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.substr(0, text.find('\0')), "no room in the staging buffer for the event\n");
}

// An orderly stop writes the last dump and removes what only the daemon
// uses; the staging buffer and its semaphore stay, so that the change
// events of the workers while no daemon runs are neither dropped nor lost:
// the next daemon keeps the buffer with them.
TEST_F(Staging, AnOrderlyRestartLosesNoEvent)
{
    start();
    ASSERT_EQ(run_in_child([] {
                  std::string err = become_worker(kUser1);
                  return err.empty() && send_event("/share/last") != 0 ? "write failed" : err;
              }),
              "");
    ASSERT_TRUE(sandbox->shut_down_daemon());
    std::vector<ChangeEvent> events = read_dumps(*sandbox);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].path, "/share/last");
    EXPECT_FALSE(sandbox->root.exists("var/run/orvane_sweeper.pid"));
    EXPECT_TRUE(sandbox->root.exists("var/lock/subsys/orvane_sweeper"));  // the service manager's to remove
    const std::string key_file = orvane::paths::ftok_path();
    EXPECT_EQ(shmget(ftok(key_file.c_str(), ORVANE_CONFIG_PROJECT_ID), 0, 0), -1);
    EXPECT_NE(shmget(ftok(key_file.c_str(), ORVANE_STAGING_PROJECT_ID), 0, 0), -1);
    EXPECT_NE(semget(ftok(key_file.c_str(), ORVANE_STAGING_SEM_PROJECT_ID), 0, 0), -1);
    EXPECT_TRUE(sandbox->log_has("sweeper terminated"));
    EXPECT_TRUE(sandbox->log_has("cleanup_messenger executed"));  // the messenger stopped first
    EXPECT_TRUE(sandbox->processes().empty());

    // Events while no daemon runs are stored, not dropped.
    ASSERT_EQ(run_in_child([] {
                  std::string err = become_worker(kUser1);
                  for (int i = 0; err.empty() && i < 20; ++i)
                      if (send_event("/share/away-" + std::to_string(i)) != 0)
                          err = "write failed while the daemon was away";
                  return err;
              }),
              "");
    EXPECT_FALSE(sandbox->root.exists("orvane/.conf/orvane_event_status.dirty")) << "an event was dropped";
    fs::remove(sandbox->root.at("var/lock/subsys/orvane_sweeper"));
    ASSERT_EQ(sandbox->start().exit_code, 0);
    EXPECT_TRUE(SweeperSandbox::wait_for(
        [&] { return sandbox->log_has("keeping the staging buffer an earlier daemon left, with its events"); }));
    ASSERT_EQ(flush_staging_buffer(), 1);
    events = read_dumps(*sandbox);
    ASSERT_EQ(events.size(), 21u);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(events[static_cast<size_t>(i) + 1].path, "/share/away-" + std::to_string(i));
}

// A start that finds the buffer of an earlier daemon under another size than
// its own dumps that buffer's events before it replaces it.
TEST_F(Staging, ANewBufferSizeKeepsTheEventsOfTheOldBuffer)
{
    start();
    ASSERT_EQ(run_in_child([] {
                  std::string err = become_worker(kUser1);
                  return err.empty() && send_event("/share/before-resize") != 0 ? "write failed" : err;
              }),
              "");
    const pid_t daemon = sandbox->daemon_pid();
    kill(-daemon, SIGKILL);  // no last flush: the event stays in the buffer
    SweeperSandbox::wait_for([&] {
        reap_children();
        return kill(-daemon, 0) != 0;
    });
    {
        const std::string conf = sandbox->root.at("etc/orvane/sweeper.conf");
        std::ifstream in(conf);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string from = "staging buffer size = 65536", to = "staging buffer size = 131072";
        ASSERT_NE(text.find(from), std::string::npos) << text;
        text.replace(text.find(from), from.size(), to);
        std::ofstream(conf, std::ios::trunc) << text;
    }
    fs::remove(sandbox->root.at("var/lock/subsys/orvane_sweeper"));
    ASSERT_EQ(sandbox->start().exit_code, 0);
    const std::vector<ChangeEvent> events = read_dumps(*sandbox);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].path, "/share/before-resize");
    shmid_ds ds{};
    const key_t key = ftok(orvane::paths::ftok_path().c_str(), ORVANE_STAGING_PROJECT_ID);
    ASSERT_EQ(shmctl(shmget(key, 0, 0), IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_segsz, 128u * 1024u);
}

TEST_F(Staging, IpcKeysListsAndRemovesWhatAKilledDaemonLeft)
{
    start();
    ASSERT_TRUE(SweeperSandbox::wait_for([&] { return sandbox->log_has("create_perm_map_semaphore success"); }));
    const pid_t daemon = sandbox->daemon_pid();
    kill(-daemon, SIGKILL);  // no cleanup at all
    SweeperSandbox::wait_for([&] {
        reap_children();
        return kill(-daemon, 0) != 0;
    });
    CommandResult listed = run_command({IPCKEYS});
    EXPECT_EQ(listed.exit_code, 0);
    for (const char* line : {"eventstore shm key = ", "config shm key = ", "eventstore semaphore key = ",
                             "messenger semaphore key = ", "notice board shm key = "})
        EXPECT_NE(listed.output.find(line), std::string::npos) << line << "\n" << listed.output;
    CommandResult removed = run_command({IPCKEYS, "-remove"});
    EXPECT_NE(removed.output.find("removed shm key"), std::string::npos) << removed.output;
    EXPECT_NE(removed.output.find("removed semaphore key"), std::string::npos) << removed.output;
    EXPECT_EQ(removed.output.find("errno"), std::string::npos) << removed.output;
    CommandResult again = run_command({IPCKEYS});
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_EQ(again.output, "");
}
