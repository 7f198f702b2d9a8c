/*
 * Runs the step in a forked child and carries its text back through a pipe, which the parent
 * drains before waiting so that a long text cannot leave both processes blocked.
 */
#include "child_process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace orvane::test {

std::string run_in_child(const std::function<std::string()>& step)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "pipe failed";
    pid_t pid = fork();
    if (pid < 0)
        return "fork failed";
    if (pid == 0) {
        close(fds[0]);
        std::string result = step();
        (void)!write(fds[1], result.data(), result.size());
        close(fds[1]);
        _exit(0);
    }
    // While the parent held its own write end open, the read loop would never see end of file.
    close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        out += " (child did not exit cleanly: status " + std::to_string(status) + ")";
    return out;
}

}  // namespace orvane::test
