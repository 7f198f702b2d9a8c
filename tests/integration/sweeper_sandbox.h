// A real sweeper daemon in a scratch installation: its own root, IPC key
// file, map slot keys, socket and log file, so that nothing of a real
// installation or of another test is touched. The daemon is started as the
// service manager starts it (its own fork protocol) and everything it
// started is stopped, and every IPC object under the sandbox's keys
// removed, when the sandbox goes away; a watchdog does the same if the test
// process dies first (a crash, a CTest time-out).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "map_load.h"
#include "process.h"

namespace orvane::test {

struct SweeperOptions {
    int buffer_size = 64 * 1024;
    int flush_period = 3600;  // seconds; long enough that tests flush when they choose
    int threshold_pct = 80;
    bool disable_flush = false;
    int debug_level = 0;
    bool with_staging_dir = true;
};

class SweeperSandbox {
public:
    explicit SweeperSandbox(SweeperOptions options = {});
    ~SweeperSandbox();
    SweeperSandbox(const SweeperSandbox&) = delete;
    SweeperSandbox& operator=(const SweeperSandbox&) = delete;

    // Runs the daemon's start command; the result is its caller's.
    CommandResult start();
    pid_t daemon_pid() const;
    // SIGUSR2 to the daemon and wait for its end (it stops its messenger).
    bool shut_down_daemon();
    // SIGKILL to the daemon alone, and wait for its end.
    bool kill_daemon();
    // The messenger's pid (the process listening on the socket), or -1.
    pid_t messenger_pid() const;
    // The running loader's pid (from its pid file), or -1.
    pid_t loader_pid() const;
    // Every process this sandbox started that still runs.
    std::vector<pid_t> processes() const;

    std::string staging_dir() const { return root.at("staging"); }
    std::string audit_dir() const { return root.at("audit"); }
    std::string socket_path() const { return root.at("run/messenger.sock"); }
    std::string log() const;
    bool log_has(const std::string& text) const { return log().find(text) != std::string::npos; }
    std::vector<std::string> dump_files() const;

    // A connection from this (root) process that writes `bytes` and closes.
    bool send_raw(const std::vector<unsigned char>& bytes) const;
    static std::vector<unsigned char> load_message(const std::string& size_path, const std::string& data_path);
    bool send_load(const std::string& size_path, const std::string& data_path) const
    {
        return send_raw(load_message(size_path, data_path));
    }

    // Writes a JSON pair under import/<name>-{size,data}.json and returns the paths.
    std::pair<std::string, std::string> write_pair(const std::string& name, const std::string& size_json,
                                                   const std::string& data_json) const;

    // Attaches the daemon's configuration block as this process's parameters.
    void use_daemon_config();

    static bool wait_for(const std::function<bool()>& condition,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // The name of the map a Samba worker judges with now (a child working
    // as the first test user, with root as its saved id), or "" when it has
    // none.
    static std::string served_map();
    // Times `text` occurs in the daemon's log.
    size_t log_count(const std::string& text) const;

    ScratchRoot root;

private:
    void remove_ipc_objects() const;
    void start_watchdog();
    void stop_processes();
    std::vector<std::pair<std::string, std::string>> saved_env_;
    const void* attached_config_ = nullptr;
    pid_t daemon_ = -1;
    pid_t watchdog_ = -1;
    int watchdog_pipe_ = -1;
};

// Reaps children that the test process inherited as their subreaper.
void reap_children();

// Makes a change to a refresh marker (or the group map) and returns once the
// running daemon has counted it on its notice board. Workers look at the
// markers again only when that count moves, which the daemon's watch does a
// moment after the change; a test that acts right after the change waits for
// that moment, as a client a network round trip away never has to.
void change_marker(const std::function<void()>& change);

}  // namespace orvane::test
