// prune_deselected: removes the local copies of folders that are no longer
// selected for sync, after the operator has confirmed them. Interactive, no
// arguments; questions go to standard output and answers are read as lines
// from standard input.
//
// The run: refuse while a sync is in progress; pause the sync service by
// its marker file; ask the service for the selected folders; walk the tree
// and build the cleanup list; ask the operator (a warning when sync is
// manual, whether to ask the service to sync again, the final confirmation
// under the printed list); remove the listed folders; ask the sync engine
// for a rescan when anything was removed; ask the service to sync again if
// the operator wanted that. Any failure prints its message alone and ends
// the run. Whatever ends it, the pause marker is removed (also one that was
// there before the run) and the exit status is 0.
//
// An answer is a line that is exactly "yes" or "no"; anything else is asked
// again. Standard input that ends before an answer ends the run as a "no"
// would.
//
// SIGINT, SIGTERM, SIGHUP (the operator's terminal went away) and SIGPIPE
// (our output went away) end the run at any point. Their handler does only
// what is safe in a handler: it writes the rescan request when anything has
// already been removed (so that the sync engine learns of it, as it does
// after a failed removal), removes the pause marker and exits with 0. Every
// line of output is flushed as it is written, so nothing is lost to that
// exit.
//
// Log lines (the removal's outcomes) go to standard output as
// "2024-05-01 12:00:00,123 [INFO]: message": the local time with
// milliseconds, the level in brackets, a colon and the message.
//
// Fixed paths follow ORVANE_ROOT; the service's port and time-out follow
// ORVANE_SYNC_PORT and ORVANE_SYNC_TIMEOUT (see prune_service.h).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "common/fixed_paths.h"
#include "common/program_info.h"
#include "tools/prune_selection.h"
#include "tools/prune_service.h"
#include "tools/prune_tree.h"

namespace {

using orvane::prune::Failure;
using orvane::prune::Tree;
namespace paths = orvane::paths;

constexpr const char* kSyncInProgress = "The Sync is in progress. Please, wait for it to finish and try again.";
constexpr const char* kNothingToRemove = "No deselected or stale folders had been found.";
constexpr const char* kManualWarning =
    "Sync is in a MANUAL mode. This means that the data on the Tavlo disk may not be completely aligned with the "
    "cloud.\nDo you want to proceed? Type yes/no:";
constexpr const char* kResyncQuestion =
    "Do you want to remove folders even if the last sync did not complete successfully? (this is recommended if "
    "there is no free disk space on the device) Please, type yes/no:";
constexpr const char* kConfirmation =
    "IMPORTANT! The above folders are going to be permanently deleted:\nDo you want to proceed? Type yes/no:";
constexpr const char* kMistyped = "You might have mistyped. Please, try again. We expect a \"yes\" or \"no\" answer:\n";
constexpr char kRescanText[] = "clear_ea_entries_for_deselected_folders";
constexpr int kUsageStatus = 2;

// Set once before the signal handlers are installed and never changed after:
// the handler reads them.
std::string g_pause_marker;
std::string g_rescan_request;
std::string g_rescan_temporary;
const char* g_pause_marker_path = nullptr;
const char* g_rescan_request_path = nullptr;
const char* g_rescan_temporary_path = nullptr;

static_assert(std::atomic<bool>::is_always_lock_free, "read by the signal handler");
std::atomic<bool> g_removed_anything{false};
bool g_rescan_attempted = false;

// Writes the rescan request beside its final name and renames it into
// place, replacing what was there. Only calls that are safe in a signal
// handler. 0, or the errno of the step that failed.
int write_rescan_request() noexcept
{
    const int fd = ::open(g_rescan_temporary_path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno;
    const char* at = kRescanText;
    size_t left = sizeof kRescanText - 1;
    int error = 0;
    while (left > 0 && error == 0) {
        const ssize_t n = ::write(fd, at, left);
        if (n < 0 && errno != EINTR)
            error = errno;
        if (n > 0) {
            at += n;
            left -= static_cast<size_t>(n);
        }
    }
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && ::rename(g_rescan_temporary_path, g_rescan_request_path) != 0)
        error = errno;
    if (error != 0)
        ::unlink(g_rescan_temporary_path);
    return error;
}

extern "C" void on_stop_signal(int)
{
    if (g_removed_anything.load())
        write_rescan_request();
    ::unlink(g_pause_marker_path);
    ::_exit(0);
}

void install_stop_handlers()
{
    struct sigaction action = {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
    for (int s : signals)
        sigaddset(&action.sa_mask, s);
    for (int s : signals)
        sigaction(s, &action, nullptr);
}

void say(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void log_line(const char* level, const std::string& message)
{
    timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local = {};
    localtime_r(&now.tv_sec, &local);
    char stamp[64];
    const size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::snprintf(stamp + n, sizeof stamp - n, ",%03ld", now.tv_nsec / 1000000);
    char head[96];
    std::snprintf(head, sizeof head, "%-15s [%s]: ", stamp, level);
    say(head + message + "\n");
}

// The next line of standard input without its line break; nothing at the
// end of the input.
std::optional<std::string> read_line()
{
    static char* buffer = nullptr;
    static size_t capacity = 0;
    const ssize_t n = ::getline(&buffer, &capacity, stdin);
    if (n < 0)
        return std::nullopt;
    std::string line(buffer, static_cast<size_t>(n));
    if (!line.empty() && line.back() == '\n')
        line.pop_back();
    return line;
}

enum class Answer { yes, no, none };

Answer ask(const char* question)
{
    say(question);
    for (;;) {
        const std::optional<std::string> line = read_line();
        if (!line) {
            say("\n");
            return Answer::none;
        }
        if (*line == "yes")
            return Answer::yes;
        if (*line == "no")
            return Answer::no;
        say(kMistyped);
    }
}

bool exists(const std::string& path)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0)
        return true;
    if (errno == ENOENT || errno == ENOTDIR)
        return false;
    throw Failure("Cannot look for \"" + path + "\": " + std::strerror(errno));
}

void create_pause_marker()
{
    const int fd = ::open(g_pause_marker_path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 || ::close(fd) != 0)
        throw Failure("Cannot create the pause marker \"" + g_pause_marker + "\": " + std::strerror(errno));
}

// The mount point, or its data folder when the mount point's Shared is a
// symbolic link.
std::string start_path()
{
    const std::string mount_point = paths::fixed(paths::Fixed::share_root);
    struct stat st;
    if (::lstat((mount_point + "/Shared").c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return paths::fixed(paths::Fixed::data_root);
    return mount_point;
}

void request_rescan()
{
    g_rescan_attempted = true;
    if (const int error = write_rescan_request(); error != 0)
        throw Failure("Cannot write the rescan request \"" + g_rescan_request + "\": " + std::strerror(error));
}

void run()
{
    if (exists(paths::fixed(paths::Fixed::sync_in_progress)))
        throw Failure(kSyncInProgress);
    create_pause_marker();
    const std::string start = start_path();
    const orvane::prune::Selection selection(
        orvane::prune::selected_folders_from_answer(orvane::prune::call_sync_service("/get_sync_folders")));
    const Tree tree(start);
    const std::vector<std::string> list = tree.cleanup_list(tree.deselected(selection));
    if (list.empty())
        throw Failure(kNothingToRemove);

    if (orvane::prune::manual_sync_from_answer(orvane::prune::call_sync_service("/do_get_sync_status")) &&
        ask(kManualWarning) != Answer::yes)
        return;
    const Answer resync = ask(kResyncQuestion);
    if (resync == Answer::none)
        return;
    std::string shown;
    for (const std::string& entry : list)
        shown += entry + "\n";
    say(shown);
    if (ask(kConfirmation) != Answer::yes)
        return;

    size_t removed = 0;
    for (const std::string& entry : list) {
        switch (tree.remove(entry, g_removed_anything)) {
        case Tree::Removal::removed:
            ++removed;
            log_line("INFO", "Successfully removed the following deselected folder: \"" + entry + "\"");
            break;
        case Tree::Removal::missing:
            log_line("ERROR", "The path \"" + entry + "\" does not exist - please, check the path and try again.");
            break;
        case Tree::Removal::not_folder:
            log_line("ERROR",
                     "Preventing partial deletion of the unselected folders - we work only with folders. Please, "
                     "correct the path \"" +
                         entry + "\" to the nearest unselected folder");
            break;
        }
    }
    if (removed > 0)
        request_rescan();
    if (resync == Answer::yes)
        orvane::prune::call_sync_service("/sync_remote_folders");
}

// Prints a failure; when folders were already removed, still asks the sync
// engine for a rescan so that it learns that they are gone.
void report_failure(const char* message)
{
    say(std::string(message) + "\n");
    if (!g_removed_anything.load() || g_rescan_attempted)
        return;
    try {
        request_rescan();
    } catch (const std::exception& error) {
        say(std::string(error.what()) + "\n");
    }
}

void finish()
{
    if (::unlink(g_pause_marker_path) != 0 && errno != ENOENT)
        say("Cannot remove the pause marker \"" + g_pause_marker + "\": " + std::strerror(errno) + "\n");
}

void print_usage(std::FILE* to)
{
    std::fprintf(to,
                 "Usage: prune_deselected\n"
                 "       prune_deselected -h | --help | --version\n"
                 "Removes, after confirmation, the local copies of the folders no longer selected for sync.\n"
                 "Interactive: answer its questions with yes or no. Run it as root on the appliance.\n"
                 "Exit status: 0 (whatever ends the run), 2 usage.\n");
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1) {
        const std::string arg = argv[1];
        if (argc == 2 && (arg == "-h" || arg == "--help")) {
            print_usage(stdout);
            return 0;
        }
        if (argc == 2 && arg == "--version") {
            orvane::program::print_version("prune_deselected");
            return 0;
        }
        print_usage(stderr);
        return kUsageStatus;
    }
    g_pause_marker = paths::fixed(paths::Fixed::sync_pause);
    g_rescan_request = paths::fixed(paths::Fixed::rescan_marker);
    g_rescan_temporary = g_rescan_request + ".tmp";
    g_pause_marker_path = g_pause_marker.c_str();
    g_rescan_request_path = g_rescan_request.c_str();
    g_rescan_temporary_path = g_rescan_temporary.c_str();
    install_stop_handlers();

    try {
        run();
    } catch (const std::exception& error) {
        report_failure(error.what());
    }
    finish();
    return 0;
}
