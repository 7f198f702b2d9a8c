/*
 * Starts children and inspects processes through /proc. A spawned child gets its own process group
 * and a log as output, and the caller keeps only the pid. The query functions read /proc text
 * afresh on each call, so an answer can be outdated as soon as it is returned. The environment
 * search uses the running check to pass over zombies.
 */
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

// A file that cannot be opened gives "", which the callers below treat as a process that is gone.
std::string read_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

pid_t spawn(const std::vector<std::string>& argv, const std::string& log_path)
{
    // Close-on-exec applies to this descriptor alone; the copies dup2 puts on 1 and 2 stay open
    // across exec.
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
        detail::exec_child(argv);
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
        // Names such as "self" parse to 0 and are skipped, as is a name with trailing non-digits.
        if (pid <= 0 || *end != '\0' || pid == getpid() || !running(static_cast<pid_t>(pid)))
            continue;
        const std::string environ = read_text(std::string("/proc/") + e->d_name + "/environ");
        for (size_t at = 0; at < environ.size();) {
            const size_t next = environ.find('\0', at);
            // Compares the whole NUL-terminated entry, so "A=1" does not match "A=10".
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
    // A command name may itself contain ")": in "7 (a) b) S 1" the last one is at 7, so the state
    // is at 9.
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
