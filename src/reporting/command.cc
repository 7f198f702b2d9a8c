/*
 * Runs a command text under bash, gathers its standard output until a deadline, and turns the way
 * it ended into either that text or an error. The output comes through a pipe that is polled and
 * read until it closes or time runs out; only then is the child reaped and its status judged. A
 * separate helper strips the white space around a text.
 */
#include "reporting/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/unique_fd.h"
#include "reporting/system_error.h"

extern char** environ;

namespace orvane::reporting {
namespace {

using Clock = std::chrono::steady_clock;

std::string signal_name(int signum)
{
    // The abbreviation comes without its prefix, so SIGHUP arrives as "HUP" and leaves as
    // "SIGHUP"; a number without a name gives null and is shown as digits.
    const char* name = sigabbrev_np(signum);
    if (signum == SIGKILL)
        return "killed";
    if (signum == SIGTERM)
        return "terminated";
    return name != nullptr ? std::string("SIG") + name : std::to_string(signum);
}

}  // namespace

cloud::Result<std::string> run_bash(const std::string& command, std::chrono::seconds timeout)
{
    int pipe_fds[2];
    // Close-on-exec keeps both pipe ends out of bash; the dup2 action below gives it standard
    // output as a copy without that flag.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return cloud::Error{"pipe: " + errno_text(errno)};
    UniqueFd read_end(pipe_fds[0]);
    UniqueFd write_end(pipe_fds[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own process group, so that a time-out ends the whole pipeline;
    // signals this process blocks are not blocked in the command.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);

    char bash[] = "bash";
    char dash_c[] = "-c";
    std::string text = command;
    char* argv[] = {bash, dash_c, text.data(), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, "bash", &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent's write end must be closed, or read would never report end of file after the
    // command has finished.
    write_end.reset();
    // posix_spawnp returns its error number instead of setting errno.
    if (spawned != 0)
        return cloud::Error{"exec: \"bash\": " + errno_text(spawned)};

    std::string output;
    bool timed_out = false;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            timed_out = true;
            ::kill(-pid, SIGKILL);
            break;
        }
        pollfd entry{read_end.get(), POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        output.append(buffer, static_cast<size_t>(n));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The time-out is tested first: the status would otherwise show the SIGKILL sent above and
    // read as "signal: killed".
    if (timed_out)
        return cloud::Error{"timed out after " + std::to_string(timeout.count()) + " seconds"};
    if (WIFSIGNALED(status))
        return cloud::Error{"signal: " + signal_name(WTERMSIG(status))};
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        return cloud::Error{"exit status " + std::to_string(WEXITSTATUS(status))};
    return output;
}

std::string trim_space(const std::string& text)
{
    const char* space = " \t\n\r\f\v";
    const size_t first = text.find_first_not_of(space);
    if (first == std::string::npos)
        return {};
    // For " 12.5\n" the first kept index is 1 and the last is 4, so 4 - 1 + 1 = 4 characters
    // remain: "12.5".
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

}  // namespace orvane::reporting
