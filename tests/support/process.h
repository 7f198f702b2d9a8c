// Running programs from tests: a command to completion with its output, or a
// server in the background in its own process group, stopped with all its
// children whatever happens.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace orvane::test {

struct CommandResult {
    int exit_code = -1;  // -1 when the command did not exit normally
    std::string output;  // standard output and standard error, interleaved
};

struct CommandOptions {
    std::string input;             // written to standard input, then closed
    std::string cwd;               // working directory, if not empty
    std::vector<std::string> env;  // extra NAME=value entries
    std::chrono::seconds timeout{120};
};

CommandResult run_command(const std::vector<std::string>& argv, const CommandOptions& options = {});

// Processes (this one excepted) whose environment, as they were started,
// holds `entry` (NAME=value): what a sandbox started, wherever it went.
std::vector<pid_t> processes_with_env(const std::string& entry);

class BackgroundProcess {
public:
    BackgroundProcess() = default;
    // Starts argv in a new process group with standard output and error
    // appended to `log_path`. A watchdog process stops the group if this
    // process dies without stopping it (a crash, a CTest timeout).
    BackgroundProcess(const std::vector<std::string>& argv, const std::string& log_path);
    BackgroundProcess(BackgroundProcess&& other) noexcept;
    BackgroundProcess& operator=(BackgroundProcess&& other) noexcept;
    ~BackgroundProcess();

    pid_t pid() const { return pid_; }
    bool running();
    // Sends SIGTERM to the whole group, waits up to `grace`, then SIGKILL.
    // Returns the leader's exit status: -1 when a signal ended it, or when
    // it had already been reaped.
    int stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

private:
    void start_watchdog();

    pid_t pid_ = -1;
    pid_t watchdog_ = -1;
    int watchdog_pipe_ = -1;  // the watchdog stops the group when this closes
};

}  // namespace orvane::test
