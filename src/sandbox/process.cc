#include "sandbox/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace orvane::sandbox {
namespace {

// In the child: a clean signal mask, then the program.
[[noreturn]] void exec_child(const std::vector<std::string>& argv)
{
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    std::fprintf(stderr, "cannot run %s: %s\n", args[0], std::strerror(errno));
    _exit(127);
}

int exit_status(pid_t pid)
{
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    return r == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

CommandResult run_command(const std::vector<std::string>& argv, const std::string& input, const std::string& cwd,
                          std::chrono::seconds limit)
{
    int in[2], out[2];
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
        setpgid(0, 0);
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(126);
        exec_child(argv);
    }
    close(in[0]);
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

pid_t spawn(const std::vector<std::string>& argv, const std::string& log_path)
{
    const int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0)
        throw std::runtime_error("cannot open " + log_path + ": " + std::strerror(errno));
    const pid_t pid = fork();
    if (pid < 0) {
        close(log);
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        setpgid(0, 0);
        const int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(log, 1);
        dup2(log, 2);
        exec_child(argv);
    }
    setpgid(pid, pid);  // also here, so that the group exists before the child runs
    close(log);
    return pid;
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
        if (pid <= 0 || *end != '\0' || pid == getpid() || !running(static_cast<pid_t>(pid)))
            continue;
        const std::string environ = read_text(std::string("/proc/") + e->d_name + "/environ");
        for (size_t at = 0; at < environ.size();) {
            const size_t next = environ.find('\0', at);
            if (environ.compare(at, next == std::string::npos ? std::string::npos : next - at, entry) == 0) {
                found.push_back(static_cast<pid_t>(pid));
                break;
            }
            if (next == std::string::npos)
                break;
            at = next + 1;
        }
    }
    closedir(proc);
    return found;
}

bool running(pid_t pid)
{
    // "pid (comm) S ...": the state follows the last parenthesis.
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z' && stat[end + 2] != 'X';
}

std::string command_name(pid_t pid)
{
    std::string name = read_text("/proc/" + std::to_string(pid) + "/comm");
    while (!name.empty() && name.back() == '\n')
        name.pop_back();
    return name;
}

}  // namespace orvane::sandbox
