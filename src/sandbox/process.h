// Processes of the sandbox: commands run to completion with their output,
// and the long-running services, each started in a process group of its
// own, so that a Ctrl-C in the terminal reaches the sandbox alone and the
// services stop in the order it chooses.
//
// The sandbox blocks the signals it waits for (sigtimedwait); every child
// starts with an empty signal mask.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/run_command.h"

namespace orvane::sandbox {

using orvane::CommandResult;
using orvane::run_command;

// Starts argv in a new process group, standard input from /dev/null,
// standard output and error appended to `log_path`. Returns its pid.
pid_t spawn(const std::vector<std::string>& argv, const std::string& log_path);

// Processes (this one excepted) whose environment, as they were started,
// holds `entry` (NAME=value): everything a sandbox started, wherever it
// went, for as long as it runs.
std::vector<pid_t> processes_with_env(const std::string& entry);

// Whether `pid` still runs (a zombie does not).
bool running(pid_t pid);

// The command name of `pid` ("smbd"), or "" when it is gone.
std::string command_name(pid_t pid);

}  // namespace orvane::sandbox
