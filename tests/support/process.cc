/*
 * Forks and execs programs in process groups of their own, so that one signal reaches a program
 * and the children that stay in its group. run_command feeds input and collects output in a single
 * poll loop until end of file or the time limit, then reaps the child. BackgroundProcess keeps a
 * server running and pairs it with a forked watchdog that blocks on a pipe; when this process dies
 * the pipe closes and the watchdog kills the group. stop() ends the group first, then the
 * watchdog, then closes the pipe, and an id of -1 marks what is no longer held.
 */
#include "process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace orvane::test {
namespace {

// The pointers borrow from `argv`, which must outlive the result; execvp needs the closing null.
std::vector<char*> c_argv(const std::vector<std::string>& argv)
{
    std::vector<char*> out;
    for (const std::string& a : argv)
        out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

// Runs in a forked child only. It leaves with _exit so that the parent's exit handlers and
// buffered streams are not run a second time, and 127 is the shell's status for a command that
// could not be run.
[[noreturn]] void exec_or_die(const std::vector<std::string>& argv)
{
    auto args = c_argv(argv);
    execvp(args[0], args.data());
    std::fprintf(stderr, "exec %s: %s\n", args[0], std::strerror(errno));
    _exit(127);
}

// The result -1 is ambiguous, so `exited` tells whether the child was reaped: exit status 3 gives
// 3 and true, death by SIGKILL gives -1 and true, a child still running under WNOHANG gives -1 and
// false.
int wait_status(pid_t pid, int options, bool* exited)
{
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid, &status, options);
    } while (r < 0 && errno == EINTR);
    *exited = r == pid;
    if (!*exited)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

CommandResult run_command(const std::vector<std::string>& argv, const CommandOptions& options)
{
    int in[2], out[2];
    // Close-on-exec drops the original descriptors in the program; the dup2 copies on 0, 1 and 2
    // do not carry the flag and stay open.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        setpgid(0, 0);
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
            _exit(126);
        // putenv keeps the pointer rather than a copy, which holds here because the strings live
        // until exec.
        for (const std::string& e : options.env)
            putenv(const_cast<char*>(e.c_str()));
        exec_or_die(argv);
    }
    close(in[0]);
    // While this process held a write end, reading the output would not reach end of file.
    close(out[1]);

    CommandResult result;
    size_t written = 0;
    int in_fd = in[1];
    if (options.input.empty()) {
        close(in_fd);
        in_fd = -1;
    } else {
        // A blocking write of a large input could deadlock with a program that is itself blocked
        // writing output nobody reads yet.
        fcntl(in_fd, F_SETFL, O_NONBLOCK);
    }
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    bool timed_out = false;
    for (;;) {
        pollfd fds[2] = {{out[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
        // The 200 ms limit makes the loop look at the deadline even when nothing happens on the
        // pipes.
        int n = poll(fds, in_fd >= 0 ? 2 : 1, 200);
        if (std::chrono::steady_clock::now() > deadline) {
            timed_out = true;
            break;
        }
        if (n <= 0)
            continue;
        if (in_fd >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = write(in_fd, options.input.data() + written, options.input.size() - written);
            if (w > 0)
                written += static_cast<size_t>(w);
            // A failed write gives up the rest of the input, so the loop goes on collecting
            // output.
            if (w < 0 && errno != EAGAIN) 
                written = options.input.size();
            if (written == options.input.size()) {
                close(in_fd);
                in_fd = -1;
            }
        }
        // A hang-up is read as well, because output may still be in the pipe. The loop ends at end
        // of file, which comes once every process holding the write end has closed it.
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[8192];
            ssize_t r = read(out[0], buf, sizeof buf);
            if (r > 0)
                result.output.append(buf, static_cast<size_t>(r));
            else if (r == 0 || errno != EINTR)
                break;
        }
    }
    if (in_fd >= 0)
        close(in_fd);
    close(out[0]);
    if (timed_out) {
        // The negative id addresses the whole group. The child is still reaped below and, when
        // SIGKILL ended it, gives exit code -1.
        kill(-pid, SIGKILL);
        result.output += "\n[killed after " + std::to_string(options.timeout.count()) + " s]\n";
    }
    bool exited = false;
    result.exit_code = wait_status(pid, 0, &exited);
    return result;
}

std::vector<pid_t> processes_with_env(const std::string& entry)
{
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return found;
    while (const dirent* e = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        // Keeps purely numeric names: "12" passes, "self" converts to 0, and "3x" stops at the x.
        if (pid <= 0 || *end != '\0' || pid == getpid())
            continue;
        std::ifstream in(std::string("/proc/") + e->d_name + "/environ", std::ios::binary);
        std::string var;
        // Entries in environ are separated by NUL and compared whole, so "A=1" does not match
        // "A=12". A process whose file cannot be read yields no entries and is passed over.
        while (std::getline(in, var, '\0')) {
            if (var == entry) {
                found.push_back(static_cast<pid_t>(pid));
                break;
            }
        }
    }
    closedir(proc);
    return found;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const std::string& log_path)
{
    int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0)
        throw std::runtime_error("cannot open " + log_path);
    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        setpgid(0, 0);
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(log, 1);
        dup2(log, 2);
        exec_or_die(argv);
    }
    // Set in both parent and child, so the group exists whichever runs first and an early stop()
    // finds it.
    setpgid(pid_, pid_);
    close(log);
    start_watchdog();
}

void BackgroundProcess::start_watchdog()
{
    int fds[2];
    // Close-on-exec matters here: a program started later that kept the write end would hide this
    // process's death from the watchdog.
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    watchdog_ = fork();
    if (watchdog_ < 0)
        throw std::runtime_error("fork failed");
    if (watchdog_ == 0) {
        // The watchdog's own copy of the write end would keep its read from ending.
        close(fds[1]);
        char c;
        // Nothing is written to the pipe, so the read returns at end of file, when the write end
        // has closed.
        while (read(fds[0], &c, 1) < 0 && errno == EINTR) {
        }
        kill(-pid_, SIGTERM);
        usleep(2000 * 1000);
        kill(-pid_, SIGKILL);
        _exit(0);
    }
    close(fds[0]);
    watchdog_pipe_ = fds[1];
}

BackgroundProcess::BackgroundProcess(BackgroundProcess&& other) noexcept
    : pid_(other.pid_), watchdog_(other.watchdog_), watchdog_pipe_(other.watchdog_pipe_)
{
    // The emptied source then has nothing to stop in its destructor. The watchdog knows the group
    // id, not the object, so a move does not disturb it.
    other.pid_ = other.watchdog_ = other.watchdog_pipe_ = -1;
}

BackgroundProcess& BackgroundProcess::operator=(BackgroundProcess&& other) noexcept
{
    if (this != &other) {
        stop();
        pid_ = other.pid_;
        watchdog_ = other.watchdog_;
        watchdog_pipe_ = other.watchdog_pipe_;
        other.pid_ = other.watchdog_ = other.watchdog_pipe_ = -1;
    }
    return *this;
}

BackgroundProcess::~BackgroundProcess() { stop(); }

// Asking has a side effect: an ended leader is reaped and its exit status dropped, so a later
// stop() returns -1.
bool BackgroundProcess::running()
{
    if (pid_ < 0)
        return false;
    bool exited = false;
    wait_status(pid_, WNOHANG, &exited);
    if (exited) {
        kill(-pid_, SIGKILL);  // whatever the leader left behind
        pid_ = -1;
    }
    return !exited;
}

int BackgroundProcess::stop(std::chrono::milliseconds grace)
{
    bool exited = false;
    int status = -1;
    if (pid_ >= 0) {
        kill(-pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + grace;
        while (std::chrono::steady_clock::now() < deadline) {
            status = wait_status(pid_, WNOHANG, &exited);
            if (exited)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(-pid_, SIGKILL);  // the leader's children, and the leader if it lingered
        // After SIGKILL a blocking wait is enough, and it leaves no zombie behind.
        if (!exited)
            status = wait_status(pid_, 0, &exited);
        pid_ = -1;
    }
    // The group is gone: retire the watchdog before it could act on a
    // process group id that the system may hand out again.
    if (watchdog_ > 0) {
        kill(watchdog_, SIGKILL);
        wait_status(watchdog_, 0, &exited);
        watchdog_ = -1;
    }
    if (watchdog_pipe_ >= 0) {
        // Closed after the watchdog is gone, since to a live one this would look like the death of
        // this process.
        close(watchdog_pipe_);
        watchdog_pipe_ = -1;
    }
    return status;
}

}  // namespace orvane::test
