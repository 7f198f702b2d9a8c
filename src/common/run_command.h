// Runs a program to its end and keeps what it printed: the tools that drive
// other programs (the sandbox, the cluster tool) run them this way, never
// through a shell.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace orvane {

struct CommandResult {
    int status = -1;     // the exit status; -1 when a signal or the time limit ended it
    std::string output;  // standard output and standard error, interleaved

    bool ok() const { return status == 0; }
};

// Runs argv (found on PATH) in a process group of its own with `input` on
// its standard input, in `cwd` when given, and an empty signal mask. A
// command still running after `limit` is killed with its group. Throws
// std::runtime_error when no process can be made.
CommandResult run_command(const std::vector<std::string>& argv, const std::string& input = "",
                          const std::string& cwd = "", std::chrono::seconds limit = std::chrono::seconds(120));

namespace detail {
// In a child: an empty signal mask, then the program; never returns.
[[noreturn]] void exec_child(const std::vector<std::string>& argv);
}  // namespace detail

}  // namespace orvane
