// The messenger and its loaders.
//
// Only root may ask for a load: the messenger checks the peer credentials of
// every connection, creates its socket 0600 (removing a stale socket left by
// an earlier run, but never any other kind of file), and a loader refuses a
// request whose paths are not regular files before reading or removing
// anything, since a load consumes its two files.
//
// One loader runs at a time. A request that arrives during a load is kept
// (the newest replaces an older one) and runs when the load ends: when the
// loader reports back with a load-done message on the same socket, or when
// the messenger reaps it without one (a killed loader). What a dead loader
// left behind (its half-built segment, its pid file) is removed then, so the
// next request is accepted. The start's republication of the persisted map
// ends before the first request is served.
//
// Connections are read side by side, each with a deadline: a client that
// stalls is dropped when its time is up and never holds back the others.
//
// The messenger lives as long as its daemon: it stops when the daemon's
// orderly shutdown asks it to, and the kernel asks it to stop when the daemon
// dies in any other way. Signal handlers only record what arrived; the loop
// does the work. Stopping leaves the map semaphore set and the slots alone:
// the map in force stays served until a new daemon's messenger takes over.
#include "sweeper/messenger.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/fixed_paths.h"
#include "common/log.h"
#include "events/config_block.h"
#include "orvane/map_slots.h"
#include "orvane/perm_log.h"
#include "orvane/permmap_load.h"
#include "permmap/data_loader.h"
#include "permmap/slot_state.h"
#include "sweeper/daemon.h"

namespace orvane::sweeper {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kLabel = "orvane_messenger";
constexpr size_t kMaxMessage = ORVANE_MAX_SWEEPER_MESSAGE_SIZE;
// How long a client has to send its message and close.
constexpr auto kConnectionDeadline = std::chrono::seconds(2);
// Connections read at the same time; more wait in the listen backlog.
constexpr size_t kMaxConnections = 16;

std::string socket_path() { return std::string(config::str_param(PARAM_SOCKET_PATH)); }
std::string loader_pidfile() { return paths::fixed(paths::Fixed::messenger_pid); }

// Logs a message under both of the daemon's tags.
#define OV_TWIN(fmt, ...)                                                   \
    do {                                                                    \
        OV_ERROR("SWEEPER sweeper:" fmt, __VA_ARGS__);                      \
        OV_ERROR("SWEEPER PERM_MBE_MAP_LOAD sweeper:" fmt, __VA_ARGS__);    \
    } while (0)
// The same for a routine line.
#define OV_TWIN_INFO(fmt, ...)                                              \
    do {                                                                    \
        OV_INFO("SWEEPER sweeper:" fmt, __VA_ARGS__);                       \
        OV_INFO("SWEEPER PERM_MBE_MAP_LOAD sweeper:" fmt, __VA_ARGS__);     \
    } while (0)

// What the messenger's handlers record, and the pipe that wakes its loop.
volatile sig_atomic_t g_stop_signal = 0;
volatile sig_atomic_t g_child_ended = 0;
int g_wake[2] = {-1, -1};

void note_signal(int signum)
{
    const int saved = errno;
    if (signum == SIGCHLD)
        g_child_ended = 1;
    else
        g_stop_signal = signum;
    const unsigned char byte = 1;
    (void)!write(g_wake[1], &byte, 1);
    errno = saved;
}

// A loader asked to stop removes its pid file and ends; both are safe in a
// handler. The path is resolved before the handler is installed.
char g_loader_pidfile[4096];
void stop_loader(int)
{
    unlink(g_loader_pidfile);
    _exit(0);
}

void set_handler(int signum, void (*handler)(int), int flags = 0)
{
    struct sigaction sa {};
    sa.sa_handler = handler;
    sa.sa_flags = flags;
    sigemptyset(&sa.sa_mask);
    sigaction(signum, &sa, nullptr);
}

bool fill_address(sockaddr_un& addr, const char* path)
{
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (std::strlen(path) > sizeof addr.sun_path - 1)
        return false;
    std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    return true;
}

// The peer of a connection; a peer that is not root is refused (logged).
bool root_peer(int fd, pid_t& pid)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        OV_ERROR("SWEEPER sweeper:%s:cannot read the peer credentials, code=%d (%s)", kLabel, errno,
                 std::strerror(errno));
        return false;
    }
    if (cred.uid != 0) {
        OV_ERROR("SWEEPER sweeper:%s:refused a message from uid %u pid %d: only root may send", kLabel,
                 static_cast<unsigned>(cred.uid), static_cast<int>(cred.pid));
        return false;
    }
    pid = cred.pid;
    return true;
}

bool is_regular_file(const char* path)
{
    struct stat st {};
    return lstat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Copies a path of `len` bytes (holding no zero byte) as text.
void copy_path(char* out, const char* in, uint32_t len)
{
    std::memset(out, 0, kMaxMessage);
    for (uint32_t i = 0; i < len && in[i] != '\0'; ++i)
        out[i] = in[i];
}

// A segment under the free slot's key is not the published map: a loader
// that died left it, or a start found it from before. Without its removal
// the next build into that slot could not start. Readers still attached to
// it keep it until they detach.
void remove_stale_slot(key_t key)
{
    const int stale = shmget(key, 0, 0);
    if (stale == -1)
        return;
    OV_ERROR("SWEEPER PERM_MBE_MAP_LOAD sweeper:%s:removing the stale map segment under the free key 0x%x", kLabel,
             static_cast<unsigned>(key));
    shmctl(stale, IPC_RMID, nullptr);
}

void remove_unpublished_slot()
{
    const int current = get_current_perm_table_index_for_fill();
    if (current != -1)
        remove_stale_slot(get_next_perm_table_key(current));
}

// A line of the permission log, also in the system log.
void perm_log_line(e_sweeper_logmsg_sev_t severity, log_msg_indx index, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void perm_log_line(e_sweeper_logmsg_sev_t severity, log_msg_indx index, const char* fmt, ...)
{
    char text[1024];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    log_perm_error(text, index, severity);
    if (severity >= SWEEPER_LOGSEV_WARN)
        OV_ERROR("SWEEPER PERM_MBE_MAP_LOAD sweeper:%s:%s", kLabel, text);
    else
        OV_INFO("SWEEPER PERM_MBE_MAP_LOAD sweeper:%s:%s", kLabel, text);
}

// A map gives way only to one of its own generation or a newer one: a late
// or replayed pair would bring back rules the cloud has since replaced. An
// operator may force an older one on purpose. The refused pair's files are
// kept, as for a size file that sizes nothing: nothing was loaded from them.
bool generation_may_replace(uint32_t generation, bool forced)
{
    const auto in_force = permmap::identity_in_force();
    if (!in_force || generation >= in_force->generation)
        return true;
    if (forced) {
        perm_log_line(SWEEPER_LOGSEV_WARN, OLDER_GENERATION,
                      "Permission map generation %u replaces the newer generation %u in force: forced by the operator",
                      generation, in_force->generation);
        return true;
    }
    perm_log_line(SWEEPER_LOGSEV_ERR, OLDER_GENERATION,
                  "Permission map generation %u is older than generation %u in force: refused, nothing persisted "
                  "or published (an operator may force it)",
                  generation, in_force->generation);
    return false;
}

// A prepared map waits in the free slot, its image persisted beside the map
// file, until its commit renames the file into place and switches.
using permmap::file_identity;
using permmap::prepared_map_file;
using permmap::slot_identity;

// Puts the prepared map of the commit's generation in force: the prepared
// file becomes the map file (renamed, the folder synced, so that a reboot
// brings back the committed map and never the one before it), then one
// switch of the slots. The moment of the switch goes to the permission log
// to the microsecond, so that the nodes of a cluster can be compared.
int run_commit(const sweeper_commit_msg_t& commit)
{
    const uint32_t generation = commit.generation;
    const int current = get_current_perm_table_index_for_fill();
    const std::string prepared = prepared_map_file(), map_file = paths::fixed(paths::Fixed::map_file);
    const auto in_slot = current != -1 ? slot_identity(get_next_perm_table_key(current)) : std::nullopt;
    const auto on_disk = file_identity(prepared);
    if (!in_slot || !on_disk || in_slot->generation != generation || on_disk->generation != generation ||
        in_slot->name != on_disk->name) {
        perm_log_line(SWEEPER_LOGSEV_ERR, CORRUPTED_PERMISSION_MAP,
                      "No prepared permission map of generation %u to commit: nothing changed", generation);
        perm_log_line(SWEEPER_LOGSEV_CRIT, CORRUPTED_PERMISSION_MAP, "Failed committing permission map");
        return 1;
    }
    if (!generation_may_replace(generation, (commit.command & MSG_LOAD_FORCE) != 0)) {
        perm_log_line(SWEEPER_LOGSEV_CRIT, OLDER_GENERATION, "Failed committing permission map");
        return 1;
    }
    if (rename(prepared.c_str(), map_file.c_str()) != 0) {
        perm_log_line(SWEEPER_LOGSEV_CRIT, CONFIG_FILE_ERROR, "Cannot rename %s to %s, code=%d (%s): nothing changed",
                      prepared.c_str(), map_file.c_str(), errno, std::strerror(errno));
        perm_log_line(SWEEPER_LOGSEV_CRIT, CONFIG_FILE_ERROR, "Failed committing permission map");
        return 1;
    }
    const std::string folder = map_file.substr(0, map_file.rfind('/') + 1);
    if (const int dfd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    if (swap_maps(current) == -1) {
        perm_log_line(SWEEPER_LOGSEV_CRIT, CORRUPTED_PERMISSION_MAP, "swapping_maps failed");
        perm_log_line(SWEEPER_LOGSEV_CRIT, CORRUPTED_PERMISSION_MAP, "Failed committing permission map");
        return 1;
    }
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    map_initialized(1);
    perm_log_line(SWEEPER_LOGSEV_INFO, PERMISSION_MAP_SUCCESS,
                  "Committed permission map \"%s\" generation %u at %lld.%06ld", in_slot->name.c_str(), generation,
                  static_cast<long long>(now.tv_sec), now.tv_nsec / 1000);
    return 0;
}

// The body of a loader child; returns its exit status.
int run_loader(const sweeper_msg_t* msg)
{
    const std::string pidfile = loader_pidfile();
    if (msg != nullptr) {
        remove_pidfile(pidfile.c_str());
        if (create_pidfile(pidfile.c_str()) != 0) {
            OV_TWIN("%s:create_pidfile %s failed", kLabel, pidfile.c_str());
            return 1;
        }
        if ((msg->command & MSG_CMD_MASK) == MSG_CMD_COMMIT)
            return run_commit(*reinterpret_cast<const sweeper_commit_msg_t*>(msg));
    }
    const int current = get_current_perm_table_index_for_fill();
    if (current == -1) {
        OV_ERROR("SWEEPER\nsweeper:%s:get_current_perm_table_index_for_fill failed", kLabel);
        OV_ERROR("SWEEPER PERM_MBE_MAP_LOAD sweeper:%s:get_current_perm_table_index_for_fill failed", kLabel);
        return 1;
    }
    memsummary_t* sum = nullptr;
    if (init_mem_summary(&sum) != SHM_MEMBE_OK) {
        OV_ERROR("SWEEPER sweeper:%s:out of memory", kLabel);
        OV_ERROR("SWEEPER PERM_MBE_MAP_LOAD sweeper:%s:out of memory exiting.", kLabel);
        return 1;
    }

    static char format_path[kMaxMessage], input_path[kMaxMessage];
    const char* fpath = nullptr;
    const char* ipath = nullptr;
    if (msg != nullptr) {
        const uint64_t total = uint64_t{ORVANE_LOAD_MSG_HEADER_SIZE} + msg->format_path_size + msg->input_path_size;
        if (msg->format_path_size > kMaxMessage || msg->input_path_size > kMaxMessage || total >= kMaxMessage ||
            total != msg->size) {
            OV_TWIN("%s:bad load message, sizes %d and %d are too large", kLabel,
                    static_cast<int>(msg->format_path_size), static_cast<int>(msg->input_path_size));
            free_mem_summary(sum);
            return 1;
        }
        // A zero byte inside a path would load the path's beginning: some
        // other file than the one the message names.
        if (std::memchr(msg->paths, '\0', msg->format_path_size + msg->input_path_size) != nullptr) {
            OV_TWIN("%s:bad load message, a path holds a zero byte, nothing loaded", kLabel);
            free_mem_summary(sum);
            return 1;
        }
        copy_path(format_path, msg->paths, msg->format_path_size);
        copy_path(input_path, msg->paths + msg->format_path_size, msg->input_path_size);
        fpath = format_path;
        ipath = input_path;
        OV_INFO("SWEEPER PERM_MBE_MAP_LOAD sweeper:load_perm_map entry fpath=%s ipath=%s", fpath, ipath);
        if (!is_regular_file(fpath) || !is_regular_file(ipath)) {
            OV_TWIN("%s:load message names a path that is not a regular file, nothing loaded", kLabel);
            free_mem_summary(sum);
            return 1;
        }
    }

    e_membe_shm_err sized = get_permbe_shmsize(fpath, ipath, &sum);
    if (msg == nullptr && sized == SHM_MEMBE_ERR_NOCACHE_FILE) {
        OV_TWIN_INFO("%s:load message: no permission cache file to load on initialization exiting", kLabel);
        free_mem_summary(sum);
        std::exit(0);
    }
    if (sized != SHM_MEMBE_OK) {
        OV_ERROR("SWEEPER PERM_MBE_MAP_LOAD \nsweeper: cannot create shared memory");
        free_mem_summary(sum);
        return 1;
    }

    if (msg != nullptr && !generation_may_replace(sum->generationnum, (msg->command & MSG_LOAD_FORCE) != 0)) {
        log_perm_error("Failed processing permission map", OLDER_GENERATION, SWEEPER_LOGSEV_CRIT);
        free_mem_summary(sum);
        return 1;
    }

    const key_t key = get_next_perm_table_key(current);
    if (key == -1)
        OV_ERROR("SWEEPER PERM_MBE_MAP_LOAD get_next_perm_table_key failed");
    else
        remove_stale_slot(key);
    // Whatever was prepared in the free slot goes with its segment.
    const std::string prepared = prepared_map_file();
    unlink(prepared.c_str());
    const bool prepare = msg != nullptr && (msg->command & MSG_LOAD_PREPARE) != 0;
    int shmid = -1;
    void* image = key != -1 ? create_perm_map_shm(key, sum->memsize, &shmid) : nullptr;
    if (image == nullptr) {
        OV_ERROR("SWEEPER PERM_MBE_MAP_LOAD create_perm_map_shm failed");
        free_mem_summary(sum);
        return 1;
    }
    sum->membuf = image;
    // The segment was just made (IPC_EXCL): the kernel gave it zeroed.
    const e_membe_shm_err built =
        orvane::permmap::build_map(sum, orvane::permmap::ImageMemory::zeroed, prepare ? prepared : std::string());
    const std::string name(sum->mapname, strnlen(sum->mapname, MAXMAP_NAMELEN));
    const uint32_t generation = sum->generationnum;
    free_mem_summary(sum);
    shmdt(image);
    if (built != SHM_MEMBE_OK) {
        shmctl(shmid, IPC_RMID, nullptr);
        OV_ERROR("SWEEPER PERM_MBE_MAP_LOAD init_permbe_shm failed.");
        return 1;
    }
    if (prepare) {
        perm_log_line(SWEEPER_LOGSEV_INFO, PERMISSION_MAP_SUCCESS,
                      "Prepared permission map \"%s\" generation %u beside the map in force: in force at its commit",
                      name.c_str(), generation);
        return 0;
    }
    int result = 0;
    if (swap_maps(current) == -1) {
        // The new segment goes only if it never became current: a swap that
        // failed after its flip leaves it serving every reader.
        if (get_current_perm_table_index_for_fill() != 1 - current)
            shmctl(shmid, IPC_RMID, nullptr);
        OV_ERROR("SWEEPER PERM_MBE_MAP_LOAD swapping_maps failed");
        result = 1;
    }
    map_initialized(1);
    return result;
}

void send_load_done(int result, const sweeper_msg_t* msg)
{
    const std::string path = socket_path();
    const int fd = open_local_socket_out(path.c_str());
    if (fd < 0) {
        OV_TWIN("%s:error opening socket, code=%d (%s)", kLabel, errno, std::strerror(errno));
        OV_ERROR("SWEEPER PERM_MBE_MAP_LOAD sweeper:%s:error opening socket, code=%d (%s) exiting.", kLabel, errno,
                 std::strerror(errno));
        result = 1;
    } else {
        OV_INFO("SWEEPER: SOCKET_PATH=%s\n", path.c_str());
        const uint32_t done[2] = {MSG_CMD_LOAD_DONE, ORVANE_LOAD_DONE_MSG_SIZE};
        if (write(fd, done, sizeof done) != static_cast<ssize_t>(sizeof done)) {
            OV_TWIN("%s:error writing socket, code=%d (%s)", kLabel, errno, std::strerror(errno));
            result = 1;
        } else {
            OV_INFO("SWEEPER PERM_MBE_MAP_LOAD sweeper:%s: sweeper sends MSG_CMD_LOAD_DONE.", kLabel);
        }
        if (close(fd) != 0)
            OV_TWIN("%s:close of socket failed, code=%d (%s)", kLabel, errno, std::strerror(errno));
    }
    if (remove_pidfile(loader_pidfile().c_str()) != 0 && errno != ENOENT)
        OV_TWIN("%s:remove_pidfile %s failed, code=%d (%s)", kLabel, loader_pidfile().c_str(), errno,
                std::strerror(errno));
    OV_INFO("SWEEPER PERM_MBE_MAP_LOAD sweeper:load_perm_map exit load_msg=%p result=%d.",
             static_cast<const void*>(msg), result);
}

// The parent pid recorded in /proc for `pid`, or -1.
pid_t parent_of(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t end = text.rfind(')');
    if (end == std::string::npos)
        return -1;
    char state = 0;
    int ppid = -1;
    return std::sscanf(text.c_str() + end + 1, " %c %d", &state, &ppid) == 2 ? ppid : -1;
}

bool wait_gone(pid_t pid, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    while (kill(pid, 0) == 0 || errno != ESRCH) {
        if (Clock::now() >= deadline)
            return false;
        usleep(20 * 1000);
    }
    return true;
}

// Waits for the child `pid` to end and reaps it.
bool wait_child(pid_t pid, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const pid_t r = waitpid(pid, nullptr, WNOHANG);
        if (r == pid || (r == -1 && errno == ECHILD))
            return true;
        if (Clock::now() >= deadline)
            return false;
        usleep(20 * 1000);
    }
}

// A messenger that outlived its daemon still listens on the socket path.
// It is ended before this one takes over the map semaphore set and the
// socket, without its own clean-up: nothing it does may touch what this
// daemon owns. Its loader, if one runs, goes with it.
void stop_stale_messenger(const std::string& path)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
        return;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    ucred cred{};
    socklen_t len = sizeof cred;
    const bool listening = fd >= 0 && fill_address(addr, path.c_str()) &&
                           connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                           getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
    if (fd >= 0)
        close(fd);
    if (!listening || cred.pid <= 0 || cred.pid == getpid() || cred.uid != 0)
        return;
    const pid_t stale = cred.pid;
    OV_ERROR("SWEEPER sweeper:%s:a messenger of an earlier daemon (pid %d) still listens on %s; ending it", kLabel,
             static_cast<int>(stale), path.c_str());
    std::ifstream in(loader_pidfile());
    pid_t loader = -1;
    if (in >> loader && loader > 0 && parent_of(loader) == stale)
        kill(loader, SIGKILL);
    kill(stale, SIGKILL);
    if (!wait_gone(stale, std::chrono::seconds(5)))
        OV_ERROR("SWEEPER sweeper:%s:the earlier messenger (pid %d) did not end", kLabel, static_cast<int>(stale));
}

// One connection being read: a message arrives whole when its peer closes
// (or 1024 bytes came) before the deadline.
struct Connection {
    int fd = -1;
    pid_t peer = -1;
    size_t got = 0;
    Clock::time_point deadline;
    unsigned char buf[kMaxMessage];
};

class Messenger {
public:
    explicit Messenger(int listener) : listener_(listener) {}
    void republish(permmap::MapSetStart start);
    [[noreturn]] void serve();
    // In a loader: closes what belongs to the messenger's loop.
    void close_descriptors() const;

private:
    void accept_connections();
    void read_connections();
    void drop_expired();
    void finish(Connection& c);
    void handle(const sweeper_msg_t* msg, pid_t peer);
    void start_load(const sweeper_msg_t* msg, bool pending);
    void load_ended();
    void reap();
    [[noreturn]] void stop();

    int listener_;
    std::vector<Connection> open_;
    pid_t loader_ = -1;  // the running loader; -1 when idle
    bool have_pending_ = false;
    unsigned char pending_[kMaxMessage];
};

void Messenger::accept_connections()
{
    for (;;) {
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                OV_TWIN("%s:socket accept failed, code=%d (%s)", kLabel, errno, std::strerror(errno));
            return;
        }
        pid_t peer = -1;
        if (!root_peer(fd, peer)) {
            close(fd);
            continue;
        }
        if (open_.size() >= kMaxConnections) {
            OV_ERROR("SWEEPER sweeper:%s:%zu connections are open already; one from pid %d dropped", kLabel,
                     open_.size(), static_cast<int>(peer));
            close(fd);
            continue;
        }
        Connection& c = open_.emplace_back();
        c.fd = fd;
        c.peer = peer;
        c.deadline = Clock::now() + kConnectionDeadline;
        std::memset(c.buf, 0x5A, sizeof c.buf);
    }
}

// Reads what each open connection has (they never block); a connection
// whose peer closed, or that filled the buffer, is finished.
void Messenger::read_connections()
{
    for (size_t i = 0; i < open_.size();) {
        Connection& c = open_[i];
        bool done = false, failed = false;
        while (!done && !failed) {
            const ssize_t n = read(c.fd, c.buf + c.got, sizeof c.buf - c.got);
            if (n > 0) {
                c.got += static_cast<size_t>(n);
                done = c.got == sizeof c.buf;
            } else if (n == 0) {
                done = true;
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                break;
            } else if (errno != EINTR) {
                OV_TWIN("%s:error reading socket, code=%d (%s)", kLabel, errno, std::strerror(errno));
                failed = true;
            }
        }
        if (!done && !failed) {
            ++i;
            continue;
        }
        Connection finished = c;
        open_.erase(open_.begin() + static_cast<long>(i));
        if (done) {
            finish(finished);
        } else {
            close(finished.fd);
            OV_ERROR("SWEEPER PERM_MBE_MAP_LOAD sweeper:%s message is NULL", kLabel);
        }
    }
}

void Messenger::drop_expired()
{
    const auto now = Clock::now();
    for (size_t i = 0; i < open_.size();) {
        if (open_[i].deadline > now) {
            ++i;
            continue;
        }
        OV_ERROR("SWEEPER sweeper:%s:a client (pid %d) sent %zu bytes and did not finish within %lld s; dropped",
                 kLabel, static_cast<int>(open_[i].peer), open_[i].got,
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kConnectionDeadline).count()));
        close(open_[i].fd);
        open_.erase(open_.begin() + static_cast<long>(i));
    }
}

// A connection that ended: its bytes are one message when their count is
// the message's own size.
void Messenger::finish(Connection& c)
{
    if (close(c.fd) != 0)
        OV_TWIN("%s:close of socket failed, code=%d (%s)", kLabel, errno, std::strerror(errno));
    c.buf[sizeof c.buf - 1] = 0;
    auto* msg = reinterpret_cast<sweeper_msg_t*>(c.buf);
    if (c.got >= 8 && c.got == msg->size) {
        OV_INFO("SWEEPER PERM_MBE_MAP_LOAD SUCCESS => sweeper:%s:expected %u bytes, got %d.", kLabel, msg->size,
                 static_cast<int>(c.got));
        handle(msg, c.peer);
        return;
    }
    OV_TWIN("%s:expected %u bytes, got %d for message %s", kLabel, c.got >= 8 ? msg->size : 0u, static_cast<int>(c.got),
            c.got > ORVANE_LOAD_MSG_HEADER_SIZE ? reinterpret_cast<const char*>(c.buf) + ORVANE_LOAD_MSG_HEADER_SIZE
                                                : "");
    OV_ERROR("SWEEPER PERM_MBE_MAP_LOAD sweeper:%s message is NULL", kLabel);
}

void Messenger::handle(const sweeper_msg_t* msg, pid_t peer)
{
    // Loads and commits carry flags; any other flag or command is invalid.
    const uint32_t flags = msg->command & ~MSG_CMD_MASK;
    const uint32_t allowed = (msg->command & MSG_CMD_MASK) == MSG_CMD_LOAD     ? MSG_LOAD_FORCE | MSG_LOAD_PREPARE
                             : (msg->command & MSG_CMD_MASK) == MSG_CMD_COMMIT ? MSG_LOAD_FORCE
                                                                               : 0;
    const uint32_t command = (flags & ~allowed) == 0 ? msg->command & MSG_CMD_MASK : msg->command;
    switch (command) {
    case MSG_CMD_COMMIT:
        if (msg->size != ORVANE_COMMIT_MSG_SIZE) {
            OV_ERROR("SWEEPER sweeper:%s:invalid commit message of %u bytes, ignored", kLabel, msg->size);
            return;
        }
        OV_ERROR("\nsweeper:%s:received commit message for generation %u", kLabel,
                 reinterpret_cast<const sweeper_commit_msg_t*>(msg)->generation);
        [[fallthrough]];
    case MSG_CMD_LOAD:
        if (command == MSG_CMD_LOAD)
            OV_ERROR("\nsweeper:%s:received load perm map message", kLabel);
        if (loader_ != -1) {
            std::memcpy(pending_, msg, sizeof pending_);
            have_pending_ = true;
            OV_ERROR("SWEEPER PERM_MBE_MAP_LOAD sweeper: a previous update is in progress copying to backup.");
            return;
        }
        have_pending_ = false;
        start_load(msg, false);
        return;
    case MSG_CMD_LOAD_DONE:
        OV_ERROR("\nsweeper:%s:received perm map load done message. Current permissions loader child pid=%d", kLabel,
                 static_cast<int>(loader_));
        if (msg->size != ORVANE_LOAD_DONE_MSG_SIZE) {
            OV_ERROR("SWEEPER sweeper:%s:invalid load done message of %u bytes, ignored", kLabel, msg->size);
            return;
        }
        // Only the running loader ends its load; a late message from a
        // loader whose end was already seen changes nothing.
        if (loader_ == -1 || peer != loader_) {
            OV_ERROR("SWEEPER sweeper:%s:load done message from pid %d, which is not the running loader; ignored",
                     kLabel, static_cast<int>(peer));
            return;
        }
        load_ended();
        return;
    default:
        OV_TWIN("%s:invalid message command %d, message: %s", kLabel, static_cast<int>(msg->command),
                reinterpret_cast<const char*>(msg) + ORVANE_LOAD_MSG_HEADER_SIZE);
    }
}

void Messenger::start_load(const sweeper_msg_t* msg, bool pending)
{
    loader_ = load_perm_map(msg);
    if (loader_ == -1) {
        OV_ERROR(pending ? "SWEEPER PERM_MBE_MAP_LOAD sweeper: was unable to load a pending permmap."
                         : "SWEEPER PERM_MBE_MAP_LOAD load_perm_map failed returns -1");
        return;
    }
    OV_INFO(pending ? "SWEEPER PERM_MBE_MAP_LOAD sweeper: load a pending permmap succesfully."
                     : "SWEEPER PERM_MBE_MAP_LOAD sweeper: loaded current perm map.");
}

// The running load is over: its pid file goes, and a waiting request runs.
void Messenger::load_ended()
{
    const std::string pidfile = loader_pidfile();
    if (remove_pidfile(pidfile.c_str()) == 0)
        OV_ERROR("SWEEPER PERM_MBE_MAP_LOAD sweeper:%s:remnant messenger pidfile %s removed.", kLabel,
                 pidfile.c_str());
    else if (errno != ENOENT)
        OV_TWIN("%s:remove_pidfile %s failed, code=%d (%s)", kLabel, pidfile.c_str(), errno, std::strerror(errno));
    loader_ = -1;
    if (have_pending_) {
        have_pending_ = false;
        start_load(reinterpret_cast<const sweeper_msg_t*>(pending_), true);
    }
}

// Reaps ended children. A loader that ends reports its load before it
// exits, so its message is read first; a loader that ended without one (it
// was killed, or could not reach the socket) has its load ended here.
void Messenger::reap()
{
    int status = 0;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        if (pid != loader_)
            continue;
        accept_connections();
        read_connections();
        if (loader_ != pid)
            continue;  // its load-done message ended the load
        if (WIFSIGNALED(status))
            OV_ERROR("SWEEPER sweeper:%s:loader pid %d was ended by signal %d before it reported; its load is "
                     "abandoned",
                     kLabel, static_cast<int>(pid), WTERMSIG(status));
        else
            OV_ERROR("SWEEPER sweeper:%s:loader pid %d exited with status %d without reporting", kLabel,
                     static_cast<int>(pid), WEXITSTATUS(status));
        remove_unpublished_slot();
        load_ended();
    }
}

void Messenger::stop()
{
    const int signum = g_stop_signal;
    OV_INFO("SWEEPER shutdown_messenger\n");
    if (loader_ != -1) {
        kill(loader_, SIGUSR2);
        if (!wait_child(loader_, std::chrono::seconds(5))) {
            kill(loader_, SIGKILL);
            wait_child(loader_, std::chrono::seconds(5));
        }
    }
    cleanup_messenger();
    OV_TWIN_INFO("%s:exiting\n", kLabel);
    OV_INFO("SWEEPER PERM_MBE_MAP_LOAD sweeper_%s: signum=%d exiting.", kLabel, signum);
    closelog();
    _exit(1);
}

void Messenger::serve()
{
    for (;;) {
        if (g_stop_signal != 0)
            stop();
        if (g_child_ended) {
            g_child_ended = 0;
            reap();
        }
        std::vector<pollfd> fds(open_.size() + 2);
        fds[0] = {listener_, POLLIN, 0};
        for (size_t i = 0; i < open_.size(); ++i)
            fds[i + 1] = {open_[i].fd, POLLIN, 0};
        fds.back() = {g_wake[0], POLLIN, 0};
        int timeout = -1;
        if (!open_.empty()) {
            auto first = open_.front().deadline;
            for (const Connection& c : open_)
                first = std::min(first, c.deadline);
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(first - Clock::now()).count();
            timeout = static_cast<int>(std::max<long long>(left, 0) + 1);
        }
        const int ready = poll(fds.data(), fds.size(), timeout);
        if (ready < 0 && errno != EINTR)
            OV_ERROR("SWEEPER sweeper:%s:poll failed, code=%d (%s)", kLabel, errno, std::strerror(errno));
        if (ready > 0 && fds.back().revents != 0) {
            unsigned char drain[64];
            while (read(g_wake[0], drain, sizeof drain) > 0) {
            }
        }
        if (ready > 0) {
            read_connections();
            if (fds[0].revents != 0)
                accept_connections();
        }
        drop_expired();
    }
}

// Whether a completed map is published now.
bool map_in_force()
{
    const int current = get_current_perm_table_index_for_fill();
    return current != -1 && map_initialized(0) == 1;
}

// The start's republication of the map file, and what it left in force.
void Messenger::republish(permmap::MapSetStart start)
{
    loader_ = load_perm_map(nullptr);
    int status = 0;
    if (loader_ > 0)
        while (waitpid(loader_, &status, 0) == -1 && errno == EINTR) {
        }
    const bool republished = loader_ > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    loader_ = -1;
    if (map_in_force()) {
        if (!republished && start == permmap::MapSetStart::kept_map)
            OV_ERROR("SWEEPER sweeper:%s:the map file could not be republished; the map kept from before the "
                     "restart stays in force",
                     kLabel);
        return;
    }
    const char* text = "No permission map is in force: every operation in Shared is denied until a map is loaded";
    OV_ERROR("SWEEPER sweeper:%s:%s", kLabel, text);
    log_perm_error(text, CORRUPTED_PERMISSION_MAP, SWEEPER_LOGSEV_CRIT);
}

void Messenger::close_descriptors() const
{
    close(listener_);
    for (const Connection& c : open_)
        close(c.fd);
}

Messenger* g_messenger = nullptr;

}  // namespace

void cleanup_messenger()
{
    remove_pidfile(loader_pidfile().c_str());
    OV_INFO("SWEEPER PERM_MBE_MAP_LOAD cleanup_messenger executed not listening to permap updates.");
}

int open_local_socket_in(const char* path)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        OV_TWIN("%s:open socket failed, code=%d (%s)", kLabel, errno, std::strerror(errno));
        return -1;
    }
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_un addr{};
    // A socket left by an earlier messenger would make the bind fail; any
    // other kind of file at the path is left alone.
    struct stat st {};
    if (lstat(path, &st) == 0 && S_ISSOCK(st.st_mode))
        unlink(path);
    const mode_t old_mask = umask(0177);  // the socket is created 0600
    const bool bound = fill_address(addr, path) && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    umask(old_mask);
    if (!bound) {
        OV_TWIN("%s:bind on socket failed on path %s, code=%d (%s)", kLabel, path, errno, std::strerror(errno));
        close(fd);
        return -1;
    }
    if (listen(fd, config::int_param(PARAM_SOCKET_BACKLOG)) != 0) {
        OV_TWIN("%s:listen on socket failed, code=%d (%s)", kLabel, errno, std::strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

int open_local_socket_out(const char* path)
{
    OV_LOG(1, "SWEEPER open_local_socket_out path=%s\n", path);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    if (fd < 0 || !fill_address(addr, path) || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        OV_ERROR("SWEEPER sweeper_%s:%s:open socket failed, code=%d (%s)", __func__, kLabel, errno,
                 std::strerror(errno));
        OV_ERROR("SWEEPER PERM_MBE_MAP_LOAD sweeper_%s:%s:open socket failed, code=%d (%s)", __func__, kLabel, errno,
                 std::strerror(errno));
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

pid_t load_perm_map(const sweeper_msg_t* msg)
{
    OV_INFO("SWEEPER PERM_MBE_MAP_LOAD sweeper:load_perm_map entry load_msg=%p", static_cast<const void*>(msg));
    const pid_t messenger = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        OV_TWIN("%s:unable to fork to create new perm map, code=%d (%s)", kLabel, errno, std::strerror(errno));
        return -1;
    }
    if (pid > 0)
        return pid;

    // The loader keeps nothing of the messenger's loop: its handlers, its
    // wake-up pipe, its socket and connections.
    if (g_messenger != nullptr)
        g_messenger->close_descriptors();
    close(g_wake[0]);
    close(g_wake[1]);
    set_handler(SIGALRM, SIG_DFL);
    set_handler(SIGCHLD, SIG_DFL);
    signal(SIGPIPE, SIG_IGN);
    std::snprintf(g_loader_pidfile, sizeof g_loader_pidfile, "%s", loader_pidfile().c_str());
    set_handler(SIGUSR2, stop_loader);
    // A loader whose messenger is gone stops: a new messenger may already
    // be building into the same free slot.
    prctl(PR_SET_PDEATHSIG, SIGUSR2);
    if (getppid() != messenger)
        stop_loader(SIGUSR2);
    const int result = run_loader(msg);
    if (msg != nullptr)
        send_load_done(result, msg);
    else
        OV_ERROR("SWEEPER PERM_MBE_MAP_LOAD sweeper:%s exiting with result=%d", kLabel, result);
    _exit(result);
}

pid_t start_messenger()
{
    OV_INFO("SWEEPER sweeper:%s:starting messenger", kLabel);
    const pid_t daemon = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        OV_ERROR("SWEEPER sweeper:%s:unable to fork messenger, code=%d (%s) exiting", kLabel, errno,
                 std::strerror(errno));
        OV_ERROR("SWEEPER PERM_MBE_MAP_LOAD sweeper:%s:unable to fork messenger, code=%d (%s) exiting", kLabel, errno,
                 std::strerror(errno));
        std::exit(1);
    }
    if (pid > 0)
        return pid;

    if (pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        OV_ERROR("SWEEPER sweeper:%s:cannot create the wake-up pipe, code=%d (%s)", kLabel, errno,
                 std::strerror(errno));
        std::exit(1);
    }
    set_handler(SIGALRM, note_signal);
    set_handler(SIGCHLD, note_signal, SA_NOCLDSTOP);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);  // the daemon holds its own back while it starts
    // The daemon's end, however it comes, stops the messenger as its
    // orderly shutdown does.
    prctl(PR_SET_PDEATHSIG, SIGALRM);
    if (getppid() != daemon)
        raise(SIGALRM);
    OV_INFO("SWEEPER sweeper:%s:messenger started", kLabel);

    const std::string path = socket_path();
    stop_stale_messenger(path);
    const std::optional<permmap::MapSetStart> map_set = permmap::start_map_semaphore();
    if (!map_set) {
        OV_ERROR("SWEEPER create_perm_map_semaphore failed");
        std::exit(1);
    }
    OV_INFO(" SWEEPER create_perm_map_semaphore success");
    const int listener = open_local_socket_in(path.c_str());
    if (listener < 0) {
        OV_ERROR("SWEEPER sweeper: sock failure exiting\n");
        OV_ERROR("SWEEPER%s: PERM_MBE_MAP_LOAD sweeper: sock failure exiting.", kLabel);
        std::exit(1);
    }
    // The republication of the persisted map runs to its end before the
    // first request is served: two loaders at once would both build into the
    // same free slot. Requests wait in the socket's backlog meanwhile.
    Messenger messenger(listener);
    g_messenger = &messenger;
    messenger.republish(*map_set);
    messenger.serve();
}

void stop_messenger(pid_t messenger)
{
    if (messenger <= 0 || kill(messenger, SIGALRM) != 0)
        return;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (waitpid(messenger, nullptr, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
            OV_ERROR("SWEEPER sweeper:%s:the messenger (pid %d) did not stop; ending it", kLabel,
                     static_cast<int>(messenger));
            kill(messenger, SIGKILL);
            waitpid(messenger, nullptr, 0);
            return;
        }
        usleep(20 * 1000);
    }
}

}  // namespace orvane::sweeper
