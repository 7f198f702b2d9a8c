/*
 * Forks a child whose standard streams are pipes, feeds it the input, then collects its output
 * until end of file or the time limit, and finally reaps it for the exit status. The child reaches
 * the program through exec_child, which reports a failed start on standard error, so that message
 * arrives in the caller's output with status 127.
 */
#include "common/run_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace orvane {
namespace {

int exit_status(pid_t pid)
{
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    // Death by a signal gives -1, which is how a command killed at the limit is reported.
    return r == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

namespace detail {

[[noreturn]] void exec_child(const std::vector<std::string>& argv)
{
    // A signal mask survives exec, so signals blocked in the parent would stay blocked in the
    // program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    std::fprintf(stderr, "cannot run %s: %s\n", args[0], std::strerror(errno));
    // _exit skips the exit handlers and the buffered output that fork copied from the parent.
    _exit(127);
}

}  // namespace detail

CommandResult run_command(const std::vector<std::string>& argv, const std::string& input, const std::string& cwd,
                          std::chrono::seconds limit)
{
    int in[2], out[2];
    // Close-on-exec drops the original pipe ends in the program; the dup2 copies on 0, 1 and 2 do
    // not carry the flag.
    if (pipe2(in, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        throw std::runtime_error("pipe failed");
    }
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The group's id equals the child's pid, so kill(-pid) also reaches processes the command
        // started.
        setpgid(0, 0);
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(126);
        detail::exec_child(argv);
    }
    close(in[0]);
    // While the parent held this write end, read would never report end of file.
    close(out[1]);
    // The inputs are a few commands: the pipe takes them whole.
    if (!input.empty() && write(in[1], input.data(), input.size()) < 0)
        std::fprintf(stderr, "cannot write to %s: %s\n", argv[0].c_str(), std::strerror(errno));
    close(in[1]);

    CommandResult result;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(-pid, SIGKILL);
            result.output += "\n[stopped after " + std::to_string(limit.count()) + " s]\n";
            break;
        }
        pollfd fd{out[0], POLLIN, 0};
        // Waking every 200 ms lets the deadline be checked while the command prints nothing.
        if (poll(&fd, 1, 200) <= 0)
            continue;
        char buf[8192];
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n > 0)
            result.output.append(buf, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    close(out[0]);
    result.status = exit_status(pid);
    return result;
}

}  // namespace orvane
