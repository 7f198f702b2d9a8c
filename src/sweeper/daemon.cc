// Start-up and life of the sweeper daemon.
//
// The daemon forks once to detach; its caller (the service manager's start
// command) waits up to 20 seconds for one byte on a pipe that says the
// daemon started. After start-up the daemon sleeps. Its signal handlers only
// record what arrived; the main loop does the work (a flush on the interval
// timer, a last flush and an orderly shutdown on SIGUSR2), so that nothing
// that allocates or logs runs inside a handler.
#include "sweeper/daemon.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/select.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/fixed_paths.h"
#include "common/log.h"
#include "events/config_block.h"
#include "events/notices.h"
#include "orvane/events.h"
#include "sweeper/messenger.h"

namespace orvane::sweeper {
namespace {

volatile sig_atomic_t g_shutdown = 0;
volatile sig_atomic_t g_flush_due = 0;

// Installed in the caller before the fork: the daemon died (SIGCHLD), or an
// old-style stop signal arrived.
void child_handler(int signum)
{
    switch (signum) {
    case SIGUSR1:
        syslog(LOG_ERR, "SWEEPER PERM_MBE_MAP_LOAD sweeper_%s: got SIGUSR1 exiting", __func__);
        _exit(0);
    case SIGALRM:
        syslog(LOG_ERR, "SWEEPER PERM_MBE_MAP_LOAD sweeper_%s: got SIGALRM exiting", __func__);
        _exit(1);
    case SIGCHLD:
        remove_regex_shm_buffers();
        syslog(LOG_ERR, "SWEEPER PERM_MBE_MAP_LOAD sweeper_%s: got SIGCHLD exiting", __func__);
        _exit(1);
    default:
        break;
    }
}

void sweeper_timer(int signum)
{
    if (signum == SIGUSR2)
        g_shutdown = 1;
    if (signum == SIGUSR2 || signum == SIGALRM)
        g_flush_due = 1;
}

void set_handler(int signum, void (*handler)(int))
{
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sigaction(signum, &sa, nullptr);
}

[[noreturn]] void fail(const char* what)
{
    OV_ERROR("%s", what);
    std::exit(1);
}

}  // namespace

Detached daemonize(const char* lock_file)
{
    // An orphan (its starter died and init adopted it) must not go on. A
    // service manager is PID 1 too, but it starts each service in a session
    // of its own; an orphan stays in the session of the shell or program
    // that started it.
    if (getppid() == 1 && getsid(0) != getpid())
        fail("Parent pid of sweeper process == 1, no need to continue work. Will exit..");

    const int lock = open(lock_file, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    if (lock < 0) {
        OV_ERROR("SWEEPER sweeper:unable to create lock file %s, code=%d (%s)", lock_file, errno, std::strerror(errno));
        std::exit(1);
    }
    close(lock);

    if (getuid() == 0 || geteuid() == 0) {
        if (const passwd* root = getpwnam("root"))
            if (setuid(root->pw_uid) != 0)
                OV_ERROR("SWEEPER sweeper:cannot set the user id to root, code=%d (%s)", errno, std::strerror(errno));
    }

    set_handler(SIGCHLD, child_handler);
    set_handler(SIGUSR1, child_handler);
    set_handler(SIGALRM, child_handler);
    int fds[2];
    if (pipe(fds) != 0)
        fail("Failed to create pipe, will exit");
    const pid_t pid = fork();
    if (pid < 0) {
        OV_ERROR("SWEEPER sweeper:%s:unable to fork daemon, code=%d (%s)", __func__, errno, std::strerror(errno));
        OV_ERROR("SWEEPER PERM_MBE_MAP_LOAD %s: sweeper:%s:unable to fork daemon, code=%d (%s)", "orvane_sweeper",
                 __func__, errno, std::strerror(errno));
        std::exit(1);
    }
    if (pid > 0) {
        close(fds[1]);
        return {pid, fds[0]};
    }

    close(fds[0]);
    openlog("orvane_sweeper", LOG_PID, LOG_LOCAL5);
    signal(SIGCHLD, SIG_DFL);
    signal(SIGTSTP, SIG_IGN);
    signal(SIGTTOU, SIG_IGN);
    signal(SIGTTIN, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    signal(SIGTERM, SIG_DFL);
    umask(0);
    if (setsid() < 0) {
        OV_ERROR("SWEEPER\nsweeper:%s:unable to create a new session, code %d (%s)", __func__, errno,
                 std::strerror(errno));
        OV_ERROR("SWEEPER PERM_MBE_MAP_LOAD sweeper:%s:unable to create a new session, code %d (%s)", __func__, errno,
                 std::strerror(errno));
        std::exit(1);
    }
    if (chdir("/") != 0) {
        OV_ERROR("SWEEPER sweeper:%s:unable to change directory to %s, code %d (%s)", __func__, "/", errno,
                 std::strerror(errno));
        OV_ERROR("SWEEPER PERM_MBE_MAP_LOAD sweeper:%s:unable to change directory to %s, code %d (%s)", __func__, "/",
                 errno, std::strerror(errno));
        std::exit(1);
    }
    if (!std::freopen("/dev/null", "r", stdin) || !std::freopen("/dev/null", "w", stdout) ||
        !std::freopen("/dev/null", "w", stderr))
        OV_ERROR("SWEEPER sweeper:cannot reopen the standard streams on /dev/null");
    return {0, fds[1]};
}

ssize_t read_with_timeout(int fd, void* buf, size_t size, int timeout_seconds)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) {
        OV_ERROR("Failed to set nonblocking read for descriptor, error: %d", errno);
        return -1;
    }
    // The wait is for the deadline, whatever signals arrive meanwhile.
    timeval deadline{};
    gettimeofday(&deadline, nullptr);
    deadline.tv_sec += timeout_seconds;
    for (;;) {
        timeval now{}, left{};
        gettimeofday(&now, nullptr);
        timersub(&deadline, &now, &left);
        if (left.tv_sec < 0) {
            OV_ERROR("Select timeout in %d sec expired", timeout_seconds);
            return -1;
        }
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(fd, &readable);
        const int ready = select(fd + 1, &readable, nullptr, nullptr, &left);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0) {
            OV_ERROR("Select failed with error: %d", errno);
            return -1;
        }
        if (ready == 0) {
            OV_ERROR("Select timeout in %d sec expired", timeout_seconds);
            return -1;
        }
        break;
    }
    const ssize_t n = read(fd, buf, size);
    if (n != static_cast<ssize_t>(size)) {
        OV_ERROR("Failed to read from descriptor, read bytes = %d", static_cast<int>(n));
        return -1;
    }
    return n;
}

int create_pidfile(const char* path)
{
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    if (fd < 0) {
        OV_ERROR("SWEEPER\nsweeper:Cannot create pidfile %s\n", path);
        return -1;
    }
    char text[18];
    const int len = std::snprintf(text, sizeof text, "%u\n", static_cast<unsigned>(getpid()));
    const bool written = write(fd, text, static_cast<size_t>(len)) == len;
    close(fd);
    if (!written) {
        OV_ERROR("SWEEPER\nsweeper:Write failure to pid file %s\n", path);
        return -1;
    }
    return 0;
}

int remove_pidfile(const char* path) { return unlink(path); }

int create_dump_directory(const char* path)
{
    if (path == nullptr || *path == '\0')
        fail("SWEEPER sweeper:PARAM_STAGING_DIR is empty");
    struct stat st {};
    if (stat(path, &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return 0;
    } else if (errno == ENOENT) {
        if (mkdir(path, 0770) == 0)
            return 0;
        OV_ERROR("SWEEPER sweeper:Error in mkdir(%s) %d:%s", path, errno, std::strerror(errno));
        std::exit(1);
    }
    OV_ERROR("SWEEPER sweeper:Error in stat(%s) %d:%s", path, errno, std::strerror(errno));
    std::exit(1);
}

int remove_regex_shm_buffers()
{
    const key_t key = config::block_key();
    if (key == -1) {
        OV_ERROR("SWEEPER sweeper:Cannot create sema key for shm path '%s'\n", paths::ftok_path().c_str());
        return -1;
    }
    const int id = shmget(key, 0, 0);
    if (id == -1) {
        OV_ERROR("SWEEPER sweeper:Cannot get shared memory for global param for removal\n");
        return -1;
    }
    return shmctl(id, IPC_RMID, nullptr) == 0 ? 0 : -1;
}

void open_notices() { notices::create_board(); }

void publish_notices()
{
    notices::Board* board = notices::own_board();
    if (board == nullptr)
        return;
    const key_t key = ftok(paths::ftok_path().c_str(), ORVANE_STAGING_PROJECT_ID);
    board->staging_segment.store(key == -1 ? -1 : shmget(key, 0, 0), std::memory_order_release);
}

void serve_and_shut_down(pid_t messenger)
{
    // Signals are only taken while the loop waits, so a flush in progress is
    // never interrupted by the next tick.
    sigset_t blocked, waiting;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGALRM);
    sigaddset(&blocked, SIGUSR2);
    sigprocmask(SIG_BLOCK, &blocked, &waiting);
    sigdelset(&waiting, SIGALRM);
    sigdelset(&waiting, SIGUSR2);
    set_handler(SIGALRM, sweeper_timer);
    set_handler(SIGUSR2, sweeper_timer);
    // The watch runs in a thread of its own; it takes no signals (they are
    // blocked before it starts) and ends before the daemon does.
    notices::start_marker_watch();

    const int period = config::int_param(PARAM_FLUSH_PERIOD);
    itimerval timer{};
    timer.it_value.tv_sec = period;
    timer.it_interval.tv_sec = period;
    setitimer(ITIMER_REAL, &timer, nullptr);  // a refused period leaves the timer unarmed

    for (;;) {
        if (g_flush_due) {
            g_flush_due = 0;
            if (config::int_param(PARAM_DISABLE_SWEEPER_FLUSH) == 0)
                flush_staging_buffer();
        }
        if (g_shutdown)
            break;
        sigsuspend(&waiting);
    }

    OV_INFO("SWEEPER sweeper:sweeper was asked to shutdown");
    stop_messenger(messenger);
    notices::stop_marker_watch();
    notices::remove_board();
    config::detach_created_block();
    remove_regex_shm_buffers();
    // The staging buffer and its semaphore outlive an orderly stop, as they
    // outlive a kill: the workers go on storing (and flushing) their change
    // events while no daemon runs, and the next daemon keeps the buffer with
    // them. ipckeys -remove takes them away for good.
    remove_pidfile(paths::fixed(paths::Fixed::sweeper_pid).c_str());
    OV_INFO("SWEEPER sweeper:sweeper terminated\n");
    closelog();
    std::exit(0);
}

}  // namespace orvane::sweeper
