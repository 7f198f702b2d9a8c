/*
 * Builds the texts that go with a request: its id, the token header and the user agent. user_agent
 * gathers its parts afresh on each call, starting a child process for the package version, and a
 * part that fails is left empty with a warning instead of failing the request. masked relies on
 * the form authorization writes, with the token between "oauth_token=" and a comma.
 */
#include "cloud/request.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cloud/agent_log.h"
#include "cloud/result.h"

extern char** environ;

namespace orvane::cloud {
namespace {

// The standard output of a fixed shell command, taken as it is.
Result<std::string> command_output(const char* command)
{
    int pipe_fds[2];
    // Close-on-exec keeps the pipe out of other children; the copy made as the child's standard
    // output stays open.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0)
        return Error{std::strerror(errno)};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"bash", "-c", command, nullptr};
    pid_t pid = -1;
    // The error number is returned, not put in errno.
    const int rc = posix_spawnp(&pid, "bash", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While this end stayed open here, the read loop would never see the end of the output.
    close(pipe_fds[1]);
    if (rc != 0) {
        close(pipe_fds[0]);
        return Error{std::string("exec: ") + std::strerror(rc)};
    }
    std::string out;
    char buf[256];
    // Reads to the end before waiting, since a child blocked on a full pipe would never exit.
    for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(pipe_fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    // A child killed by signal 9 reads as "exit status 137", as a shell would report it.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return Error{"exit status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status))};
    return out;
}

}  // namespace

std::string new_request_id()
{
    uuid_t id;
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_lower(id, text);
    return text;
}

std::string authorization(const std::string& token) { return "OAUTH oauth_token=" + token + ",oauth_version=2.0"; }

// "OAUTH oauth_token=abc,oauth_version=2.0" becomes "OAUTH oauth_token=****,oauth_version=2.0". A
// value without that key is hidden whole.
std::string masked(const std::string& value)
{
    const size_t at = value.find("oauth_token=");
    if (at == std::string::npos)
        return "****";
    const size_t end = value.find(',', at);
    return value.substr(0, at) + "oauth_token=****" + (end == std::string::npos ? "" : value.substr(end));
}

std::string language()
{
    const char* lang = std::getenv("LANG");
    if (lang == nullptr)
        return "Unknown";
    const std::string text = lang;
    // "en_US.UTF-8" gives "en_US"; without a dot, as in "C", the whole text stays.
    return text.substr(0, text.find('.'));
}

std::string trim_nul(std::string_view text)
{
    const size_t first = text.find_first_not_of('\0');
    if (first == std::string_view::npos)
        return {};
    // For NUL, a, b, NUL the first index is 1 and the last 2, so 2 characters are kept. NUL bytes
    // between others stay.
    return std::string(text.substr(first, text.find_last_not_of('\0') - first + 1));
}

std::string user_agent(const std::string& version_warning, const std::string& uname_warning)
{
    std::string version;
    // The single quotes keep bash from expanding ${Version}, which is for dpkg-query to fill in.
    if (auto out = command_output("dpkg-query -W -f '${Version}' zlm"))
        version = out.value();
    else
        agent::warning(version_warning + out.error().text);
    std::string sysname, release, machine;
    utsname names{};
    if (uname(&names) == 0) {
        sysname = field_text(names.sysname, sizeof names.sysname);
        release = field_text(names.release, sizeof names.release);
        machine = field_text(names.machine, sizeof names.machine);
    } else {
        agent::warning(uname_warning + std::strerror(errno));
    }
    return "Orvane/" + version + " (ZLM; 300000; " + language() + "; " + sysname + "; " + release + "; " + machine +
           ")";
}

}  // namespace orvane::cloud
