/*
 * Runs a sweeper daemon inside a scratch root and clears up after it. The constructor prepares
 * directories, environment variables and the configuration file and forks a watchdog; start() then
 * launches the daemon and records the pid that the shutdown and kill methods signal. Queries look
 * from outside, through the pid files, the log, /proc and the messenger socket. The environment is
 * shared by the whole process and the slot key comes from its pid, so two sandboxes must not
 * overlap in one process.
 */
#include "sweeper_sandbox.h"

#include <signal.h>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/fixed_paths.h"
#include "common/log.h"
#include "events/config_block.h"
#include "events/notices.h"
#include "orvane/events.h"
#include "orvane/map_slots.h"
#include "orvane/messenger.h"
#include "child_process.h"
#include "permmap/current_map.h"
#include "test_users.h"
#include "sweeper/messenger_client.h"

namespace fs = std::filesystem;

namespace orvane::test {
namespace {

// A file that is missing or cannot be opened reads as an empty string, which the pid lookups below
// turn into -1.
std::string read_text(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

void reap_children()
{
    // waitpid gives 0 while the remaining children still run and -1 when there are none, so the
    // loop ends without blocking in both cases.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

SweeperSandbox::SweeperSandbox(SweeperOptions o)
{
    // The daemon detaches from its caller; as subreaper this process inherits
    // it and its messenger and can wait for them.
    prctl(PR_SET_CHILD_SUBREAPER, 1);

    for (const char* dir : {"var/run", "var/lock/subsys", "orvane/.conf", "run", "import"})
        fs::create_directories(root.at(dir));
    // ftok() stats its file, so the file has to exist before a key is derived from it.
    std::ofstream(root.at("ipc-key")) << "";

    char slot_key[16];
    // The low 14 bits of the pid are shifted by two, which leaves four keys between neighbouring
    // pids: pid 1000 gives 4000, or 0xfa0, and so the key 5a000fa0.
    std::snprintf(slot_key, sizeof slot_key, "%x", 0x5a000000 + ((getpid() & 0x3fff) << 2));
    const std::pair<const char*, std::string> env[] = {
        {"ORVANE_IPC_FTOK_PATH", root.at("ipc-key")},
        {"ORVANE_MAP_SLOT_KEY", slot_key},
        {"ORVANE_LOG_FILE", root.at("sweeper.log")},
    };
    for (const auto& [name, value] : env) {
        const char* old = std::getenv(name);
        // The byte \x01 stands for a variable that was not set, so that the destructor can tell it
        // from one set to an empty value.
        saved_env_.emplace_back(name, old != nullptr ? old : std::string("\x01"));
        setenv(name, value.c_str(), 1);
    }

    // Forked before any daemon exists, so a test that dies during the start is covered too.
    start_watchdog();

    std::ofstream conf(root.at("etc/orvane/sweeper.conf"));
    conf << "[VFS]\n"
         << "debug level = " << o.debug_level << "\n"
         << "[SWEEPER]\n"
         << "staging buffer size = " << o.buffer_size << "\n"
         << "flush period = " << o.flush_period << "\n";
    if (o.with_staging_dir)
        conf << "staging dir = " << staging_dir() << "\n";
    conf << "flush fill threshold pct = " << o.threshold_pct << "\n"
         << "disable sweeper flush = " << (o.disable_flush ? "yes" : "no") << "\n"
         << "auditing dir = " << audit_dir() << "\n"
         << "auditing buffer size = 65536\n"
         << "auditing flush interval = 5\n"
         << "[MESSENGER]\n"
         << "socket path = " << socket_path() << "\n"
         << "socket backlog = 16\n";
}

SweeperSandbox::~SweeperSandbox()
{
    // A segment marked for removal lives on until its last detach, so this process lets go of the
    // block first.
    if (attached_config_ != nullptr)
        config::detach_block(static_cast<const global_param_t*>(attached_config_));
    if (daemon_ > 0)
        shut_down_daemon();
    stop_processes();
    // Closing the write end is what ends the watchdog's read; waiting for the watchdog before this
    // would block.
    if (watchdog_pipe_ >= 0)
        close(watchdog_pipe_);
    if (watchdog_ > 0)
        waitpid(watchdog_, nullptr, 0);
    // The key file is still there, because the member root is destroyed only after this body; the
    // environment is put back after the keys have been looked up.
    remove_ipc_objects();
    for (const auto& [name, value] : saved_env_) {
        if (value == "\x01")
            unsetenv(name.c_str());
        else
            setenv(name.c_str(), value.c_str(), 1);
    }
}

std::vector<pid_t> SweeperSandbox::processes() const
{
    reap_children();
    std::vector<pid_t> running;
    for (pid_t pid : processes_with_env("ORVANE_ROOT=" + root.path())) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The command name stands in parentheses and may itself hold spaces or parentheses, so the
        // last ')' is the one to count from. In "42 (sh) Z 1" it is at index 6 and the state at
        // index 8; a zombie is left out. A process that has gone by now gives no text and is
        // skipped.
        const size_t end = text.rfind(')');
        if (end != std::string::npos && end + 2 < text.size() && text[end + 2] != 'Z')
            running.push_back(pid);
    }
    return running;
}

// Whatever is left (a daemon a test killed half-way, a process that did not
// stop) is ended: no test leaves a process behind.
void SweeperSandbox::stop_processes()
{
    for (pid_t pid : processes())
        kill(pid, SIGKILL);
    // SIGKILL takes effect a little later, and each poll also reaps what has ended. After five
    // seconds the destructor carries on regardless.
    wait_for([&] { return processes().empty(); }, std::chrono::seconds(5));
}

// A child that waits for the test process to go away (the pipe's write end
// closes with it) and then ends what the sandbox started.
void SweeperSandbox::start_watchdog()
{
    int fds[2];
    // Close-on-exec keeps the write end out of programs the test starts; a daemon holding a copy
    // would keep the watchdog from seeing the test process end.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return;
    const std::string entry = "ORVANE_ROOT=" + root.path();
    watchdog_ = fork();
    if (watchdog_ == 0) {
        // The child's own copy of the write end would also hold the pipe open and make its read
        // wait forever.
        close(fds[1]);
        char c;
        // Nothing is written to the pipe: read returns 0 once the last write end is closed, and
        // only an interrupted call is repeated.
        while (read(fds[0], &c, 1) < 0 && errno == EINTR) {
        }
        for (pid_t pid : processes_with_env(entry))
            kill(pid, SIGKILL);
        // _exit skips the exit handlers and the stdio buffers copied from the test process.
        _exit(0);
    }
    close(fds[0]);
    watchdog_pipe_ = fds[1];
}

void SweeperSandbox::remove_ipc_objects() const
{
    const std::string key_file = paths::ftok_path();
    for (int project : {ORVANE_STAGING_PROJECT_ID, ORVANE_CONFIG_PROJECT_ID}) {
        // Size 0 and no flags only look an existing object up, so a key without an object gives -1
        // and nothing is created.
        const int id = shmget(ftok(key_file.c_str(), project), 0, 0);
        if (id != -1)
            shmctl(id, IPC_RMID, nullptr);
    }
    for (int slot : {0, 1}) {
        const int id = shmget(paths::map_slot_key(slot), 0, 0);
        if (id != -1)
            shmctl(id, IPC_RMID, nullptr);
    }
    for (int project : {ORVANE_STAGING_SEM_PROJECT_ID, ORVANE_MAP_SEM_PROJECT_ID}) {
        const int id = semget(ftok(key_file.c_str(), project), 0, 0);
        if (id != -1)
            semctl(id, 0, IPC_RMID);
    }
}

CommandResult SweeperSandbox::start()
{
    CommandResult r = run_command({ORVANE_SWEEPER});
    // Stays -1 when no pid file was written, and the destructor then has no daemon to shut down.
    daemon_ = daemon_pid();
    // The messenger binds its socket after the daemon reported its start.
    if (r.exit_code == 0)
        wait_for([&] { return messenger_pid() > 0 || log_has("sock failure"); });
    return r;
}

pid_t SweeperSandbox::daemon_pid() const
{
    const std::string text = read_text(root.at("var/run/orvane_sweeper.pid"));
    return text.empty() ? -1 : static_cast<pid_t>(std::atoi(text.c_str()));
}

pid_t SweeperSandbox::loader_pid() const
{
    const std::string text = read_text(root.at("var/run/orvane_messenger_load.pid"));
    return text.empty() ? -1 : static_cast<pid_t>(std::atoi(text.c_str()));
}

// Connects to the socket and asks the kernel for the peer's credentials, which on the connecting
// side are those of the process that called listen(). Each call is a real connection that closes
// without sending a byte.
pid_t SweeperSandbox::messenger_pid() const
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path().c_str(), sizeof addr.sun_path - 1);
    ucred cred{};
    socklen_t len = sizeof cred;
    const bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                    getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
    if (fd >= 0)
        close(fd);
    return ok ? cred.pid : -1;
}

bool SweeperSandbox::shut_down_daemon()
{
    // When the signal cannot be sent, daemon_ keeps its value; once it is sent, daemon_ is cleared
    // even if the wait times out, and stop_processes() deals with what is left.
    if (daemon_ <= 0 || kill(daemon_, SIGUSR2) != 0)
        return false;
    const pid_t pid = daemon_;
    // The daemon is not a direct child; waitpid works on it because the constructor made this
    // process its subreaper.
    const bool ended = wait_for([pid] { return waitpid(pid, nullptr, WNOHANG) == pid; });
    daemon_ = -1;
    return ended;
}

bool SweeperSandbox::kill_daemon()
{
    // No other process is signalled here, so a messenger left running is still found by
    // processes().
    if (daemon_ <= 0 || kill(daemon_, SIGKILL) != 0)
        return false;
    const pid_t pid = daemon_;
    const bool ended = wait_for([pid] { return waitpid(pid, nullptr, WNOHANG) == pid; });
    daemon_ = -1;
    return ended;
}

std::string SweeperSandbox::log() const { return read_text(root.at("sweeper.log")); }

std::vector<std::string> SweeperSandbox::dump_files() const
{
    std::vector<std::string> out;
    if (!fs::exists(staging_dir()))
        return out;
    for (const auto& e : fs::directory_iterator(staging_dir()))
        out.push_back(e.path().filename().string());
    // Directory iteration has no defined order; sorting lets tests compare the names directly.
    std::sort(out.begin(), out.end());
    return out;
}

bool SweeperSandbox::send_raw(const std::vector<unsigned char>& bytes) const
{
    return sweeper::send_to_messenger(socket_path(), bytes);
}

std::vector<unsigned char> SweeperSandbox::load_message(const std::string& size_path, const std::string& data_path)
{
    return sweeper::load_message(size_path, data_path);
}

std::pair<std::string, std::string> SweeperSandbox::write_pair(const std::string& name, const std::string& size_json,
                                                               const std::string& data_json) const
{
    const std::string size = "import/" + name + "-size.json", data = "import/" + name + "-data.json";
    root.write(size, size_json);
    root.write(data, data_json);
    return {root.at(size), root.at(data)};
}

void SweeperSandbox::use_daemon_config()
{
    // This process's own lines (the library code it runs) join the daemon's log.
    log::use_sink(log::Sink::program, "orvane-test", LOG_USER);
    const global_param_t* block = config::attach_block();
    // Kept for the destructor to detach. Only the latest block is remembered, so call this once
    // per sandbox.
    attached_config_ = block;
    config::use_params(block);
}

std::string SweeperSandbox::served_map()
{
    // Becoming a worker changes the ids of the whole process, so it happens in a child and the
    // test process stays root.
    return run_in_child([]() -> std::string {
        if (!become_worker(kUser1).empty())
            return "<cannot become a worker>";
        const void* map = permmap::current_map();
        return map != nullptr ? static_cast<const orvane_be_header_t*>(map)->mapname : "";
    });
}

size_t SweeperSandbox::log_count(const std::string& text) const
{
    const std::string all = log();
    size_t count = 0;
    // Occurrences do not overlap: "aa" is counted twice in "aaaa". The text must not be empty,
    // since the search advances by its length.
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size()))
        ++count;
    return count;
}

bool SweeperSandbox::wait_for(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last check after the deadline, so a condition that came true during the final sleep
    // still counts and a zero timeout tests it once.
    return condition();
}

void change_marker(const std::function<void()>& change)
{
    // A daemon started a moment ago may not watch yet; this process also
    // looks for a new board at most once a second.
    const notices::Board* board = nullptr;
    SweeperSandbox::wait_for([&] { return (board = notices::live_board()) != nullptr; }, std::chrono::seconds(3));
    // Read before the change, so that a count made while change() runs is not missed: from 4, the
    // wait ends at 5 or more. Without a board the change is made and nothing is waited for.
    const uint64_t before = board != nullptr ? board->marker_changes.load() : 0;
    change();
    if (board != nullptr)
        SweeperSandbox::wait_for([&] { return board->marker_changes.load() > before; }, std::chrono::seconds(5));
}

}  // namespace orvane::test
