// The messenger and its loaders.
//
// Only root may ask for a load: the messenger checks the peer credentials of
// every connection, creates its socket 0600 (removing a stale socket left by
// an earlier run, but never any other kind of file), and a loader refuses a
// request whose paths are not regular files before reading or removing
// anything, since a load consumes its two files.
//
// One loader runs at a time. A request that arrives during a load is kept
// (the newest replaces an older one) and runs when the loader reports back
// with a load-done message on the same socket. The start's republication of
// the persisted map ends before the first request is served.
#include "sweeper/messenger.h"

#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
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
#include "orvane/map_slots.h"
#include "orvane/permmap_load.h"
#include "sweeper/daemon.h"

namespace orvane::sweeper {
namespace {

constexpr const char* kLabel = "orvane_messenger";
constexpr size_t kMaxMessage = ORVANE_MAX_SWEEPER_MESSAGE_SIZE;

std::string socket_path() { return std::string(config::str_param(PARAM_SOCKET_PATH)); }
std::string loader_pidfile() { return paths::fixed(paths::Fixed::messenger_pid); }

// Logs a message under both of the daemon's tags.
#define OV_TWIN(fmt, ...)                                                   \
    do {                                                                    \
        OV_ERROR("SWEEPER sweeper:" fmt, __VA_ARGS__);                      \
        OV_ERROR("SWEEPER PERM_MBE_MAP_LOAD sweeper:" fmt, __VA_ARGS__);    \
    } while (0)

void shutdown_messenger(int signum)
{
    OV_ERROR("SWEEPER shutdown_messenger\n");
    cleanup_messenger();
    closelog();
    if (signum == SIGUSR2)
        _exit(0);
    OV_TWIN("%s:exiting\n", kLabel);
    _exit(1);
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

bool peer_is_root(int fd)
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
    return true;
}

bool is_regular_file(const char* path)
{
    struct stat st {};
    return lstat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Copies a path of `len` bytes as text, stopping early at a zero byte.
void copy_path(char* out, const char* in, uint32_t len)
{
    std::memset(out, 0, kMaxMessage);
    for (uint32_t i = 0; i < len && in[i] != '\0'; ++i)
        out[i] = in[i];
}

// A segment under the free slot's key is not the published map: it is left
// over from before the daemon's last restart, which resets the index but
// not the segments. Without its removal the next build into that slot, the
// restart's republication of the map file among them, could not start.
// Readers still attached to it keep it until they detach.
void remove_stale_slot(key_t key)
{
    const int stale = shmget(key, 0, 0);
    if (stale == -1)
        return;
    OV_ERROR("SWEEPER PERM_MBE_MAP_LOAD sweeper:%s:removing the stale map segment under the free key 0x%x", kLabel,
             static_cast<unsigned>(key));
    shmctl(stale, IPC_RMID, nullptr);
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
        copy_path(format_path, msg->paths, msg->format_path_size);
        copy_path(input_path, msg->paths + msg->format_path_size, msg->input_path_size);
        fpath = format_path;
        ipath = input_path;
        OV_ERROR("SWEEPER PERM_MBE_MAP_LOAD sweeper:load_perm_map entry fpath=%s ipath=%s", fpath, ipath);
        if (!is_regular_file(fpath) || !is_regular_file(ipath)) {
            OV_TWIN("%s:load message names a path that is not a regular file, nothing loaded", kLabel);
            free_mem_summary(sum);
            return 1;
        }
    }

    e_membe_shm_err sized = get_permbe_shmsize(fpath, ipath, &sum);
    if (msg == nullptr && sized == SHM_MEMBE_ERR_NOCACHE_FILE) {
        OV_TWIN("%s:load message: no permission cache file to load on initialization exiting", kLabel);
        free_mem_summary(sum);
        std::exit(0);
    }
    if (sized != SHM_MEMBE_OK) {
        OV_ERROR("SWEEPER PERM_MBE_MAP_LOAD \nsweeper: cannot create shared memory");
        free_mem_summary(sum);
        return 1;
    }

    const key_t key = get_next_perm_table_key(current);
    if (key == -1)
        OV_ERROR("SWEEPER PERM_MBE_MAP_LOAD get_next_perm_table_key failed");
    else
        remove_stale_slot(key);
    int shmid = -1;
    void* image = key != -1 ? create_perm_map_shm(key, sum->memsize, &shmid) : nullptr;
    if (image == nullptr) {
        OV_ERROR("SWEEPER PERM_MBE_MAP_LOAD create_perm_map_shm failed");
        free_mem_summary(sum);
        return 1;
    }
    sum->membuf = image;
    const e_membe_shm_err built = init_permbe_shm(sum);
    free_mem_summary(sum);
    shmdt(image);
    if (built != SHM_MEMBE_OK) {
        shmctl(shmid, IPC_RMID, nullptr);
        OV_ERROR("SWEEPER PERM_MBE_MAP_LOAD init_permbe_shm failed.");
        return 1;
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
        OV_ERROR("SWEEPER: SOCKET_PATH=%s\n", path.c_str());
        const uint32_t done[2] = {MSG_CMD_LOAD_DONE, ORVANE_LOAD_DONE_MSG_SIZE};
        if (write(fd, done, sizeof done) != static_cast<ssize_t>(sizeof done)) {
            OV_TWIN("%s:error writing socket, code=%d (%s)", kLabel, errno, std::strerror(errno));
            result = 1;
        } else {
            OV_ERROR("SWEEPER PERM_MBE_MAP_LOAD sweeper:%s: sweeper sends MSG_CMD_LOAD_DONE.", kLabel);
        }
        if (close(fd) != 0)
            OV_TWIN("%s:close of socket failed, code=%d (%s)", kLabel, errno, std::strerror(errno));
    }
    if (remove_pidfile(loader_pidfile().c_str()) != 0 && errno != ENOENT)
        OV_TWIN("%s:remove_pidfile %s failed, code=%d (%s)", kLabel, loader_pidfile().c_str(), errno,
                std::strerror(errno));
    OV_ERROR("SWEEPER PERM_MBE_MAP_LOAD sweeper:load_perm_map exit load_msg=%p result=%d.",
             static_cast<const void*>(msg), result);
}

[[noreturn]] void serve(int listener)
{
    unsigned char buf[kMaxMessage];
    unsigned char pending[kMaxMessage];
    bool have_pending = false;
    bool loading = false;
    pid_t loader = -1;
    for (;;) {
        std::memset(buf, 0, sizeof buf);
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) {
            if (errno != EINTR)
                OV_TWIN("%s:socket accept failed, code=%d (%s)", kLabel, errno, std::strerror(errno));
            continue;
        }
        if (!peer_is_root(fd)) {
            close(fd);
            continue;
        }
        const sweeper_msg_t* msg = read_message(fd, buf, sizeof buf);
        if (msg == nullptr) {
            OV_ERROR("SWEEPER PERM_MBE_MAP_LOAD sweeper:%s message is NULL", kLabel);
            continue;
        }
        switch (msg->command) {
        case MSG_CMD_LOAD:
            OV_ERROR("\nsweeper:%s:received load perm map message", kLabel);
            if (loading) {
                std::memcpy(pending, buf, sizeof pending);
                have_pending = true;
                OV_ERROR("SWEEPER PERM_MBE_MAP_LOAD sweeper: a previous update is in progress copying to backup.");
                break;
            }
            loading = true;
            have_pending = false;
            loader = load_perm_map(msg);
            if (loader == -1) {
                OV_ERROR("SWEEPER PERM_MBE_MAP_LOAD load_perm_map failed returns -1");
                loading = false;
            } else {
                OV_ERROR("SWEEPER PERM_MBE_MAP_LOAD sweeper: loaded current perm map.");
            }
            break;
        case MSG_CMD_LOAD_DONE: {
            OV_ERROR("\nsweeper:%s:received perm map load done message. Current permissions loader child pid=%d",
                     kLabel, static_cast<int>(loader));
            if (msg->size != ORVANE_LOAD_DONE_MSG_SIZE) {
                OV_ERROR("SWEEPER sweeper:%s:invalid load done message of %u bytes, ignored", kLabel, msg->size);
                break;
            }
            const std::string pidfile = loader_pidfile();
            if (remove_pidfile(pidfile.c_str()) == 0)
                OV_ERROR("SWEEPER PERM_MBE_MAP_LOAD sweeper:%s:remnant messenger pidfile %s removed.", kLabel,
                         pidfile.c_str());
            else if (errno != ENOENT)
                OV_TWIN("%s:remove_pidfile %s failed, code=%d (%s)", kLabel, pidfile.c_str(), errno,
                        std::strerror(errno));
            loading = false;
            if (have_pending) {
                loading = true;
                have_pending = false;
                loader = load_perm_map(reinterpret_cast<const sweeper_msg_t*>(pending));
                if (loader == -1) {
                    OV_ERROR("SWEEPER PERM_MBE_MAP_LOAD sweeper: was unable to load a pending permmap.");
                    loading = false;
                } else {
                    OV_ERROR("SWEEPER PERM_MBE_MAP_LOAD sweeper: load a pending permmap succesfully.");
                }
            }
            break;
        }
        default:
            buf[sizeof buf - 1] = 0;
            OV_TWIN("%s:invalid message command %d, message: %s", kLabel, static_cast<int>(msg->command),
                    reinterpret_cast<const char*>(buf) + ORVANE_LOAD_MSG_HEADER_SIZE);
        }
    }
}

}  // namespace

void cleanup_messenger()
{
    destroy_perm_map();
    remove_pidfile(loader_pidfile().c_str());
    OV_ERROR("SWEEPER PERM_MBE_MAP_LOAD cleanup_messenger executed not listening to permap updates.");
}

int open_local_socket_in(const char* path)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

sweeper_msg_t* read_message(int fd, unsigned char* buf, size_t size)
{
    std::memset(buf, 0x5A, size);
    size_t got = 0;
    while (got < size) {
        const ssize_t n = read(fd, buf + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            OV_TWIN("%s:error reading socket, code=%d (%s)", kLabel, errno, std::strerror(errno));
            close(fd);
            return nullptr;
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    if (close(fd) != 0)
        OV_TWIN("%s:close of socket failed, code=%d (%s)", kLabel, errno, std::strerror(errno));
    buf[size - 1] = 0;
    auto* msg = reinterpret_cast<sweeper_msg_t*>(buf);
    if (got >= 8 && got == msg->size) {
        OV_ERROR("SWEEPER PERM_MBE_MAP_LOAD SUCCESS => sweeper:%s:expected %u bytes, got %d.", kLabel, msg->size,
                 static_cast<int>(got));
        return msg;
    }
    OV_TWIN("%s:expected %u bytes, got %d for message %s", kLabel, got >= 8 ? msg->size : 0u, static_cast<int>(got),
            got > ORVANE_LOAD_MSG_HEADER_SIZE ? reinterpret_cast<const char*>(buf) + ORVANE_LOAD_MSG_HEADER_SIZE : "");
    return nullptr;
}

pid_t load_perm_map(const sweeper_msg_t* msg)
{
    OV_ERROR("SWEEPER PERM_MBE_MAP_LOAD sweeper:load_perm_map entry load_msg=%p", static_cast<const void*>(msg));
    const pid_t pid = fork();
    if (pid < 0) {
        OV_TWIN("%s:unable to fork to create new perm map, code=%d (%s)", kLabel, errno, std::strerror(errno));
        return -1;
    }
    if (pid > 0)
        return pid;

    signal(SIGPIPE, SIG_IGN);
    set_handler(SIGUSR2, shutdown_messenger);
    const int result = run_loader(msg);
    if (msg != nullptr)
        send_load_done(result, msg);
    else
        OV_ERROR("SWEEPER PERM_MBE_MAP_LOAD sweeper:%s exiting with result=%d", kLabel, result);
    _exit(result);
}

void start_messenger()
{
    OV_ERROR("SWEEPER sweeper:%s:starting messenger", kLabel);
    const pid_t pid = fork();
    if (pid < 0) {
        OV_ERROR("SWEEPER sweeper:%s:unable to fork messenger, code=%d (%s) exiting", kLabel, errno,
                 std::strerror(errno));
        OV_ERROR("SWEEPER PERM_MBE_MAP_LOAD sweeper:%s:unable to fork messenger, code=%d (%s) exiting", kLabel, errno,
                 std::strerror(errno));
        std::exit(1);
    }
    if (pid > 0)
        return;

    set_handler(SIGALRM, shutdown_messenger);
    set_handler(SIGCHLD, SIG_IGN, SA_NOCLDSTOP);
    OV_ERROR("SWEEPER sweeper:%s:messenger started", kLabel);
    if (create_perm_map_semaphore() != 0) {
        OV_ERROR("SWEEPER create_perm_map_semaphore failed");
        std::exit(1);
    }
    OV_ERROR(" SWEEPER create_perm_map_semaphore success");
    const std::string path = socket_path();
    const int listener = open_local_socket_in(path.c_str());
    if (listener < 0) {
        OV_ERROR("SWEEPER sweeper: sock failure exiting\n");
        OV_ERROR("SWEEPER%s: PERM_MBE_MAP_LOAD sweeper: sock failure exiting.", kLabel);
        std::exit(1);
    }
    // The republication of the persisted map runs to its end before the
    // first request is served: two loaders at once would both build into the
    // same free slot. Requests wait in the socket's backlog meanwhile.
    const pid_t initial = load_perm_map(nullptr);
    if (initial > 0)
        while (waitpid(initial, nullptr, 0) == -1 && errno == EINTR) {
        }
    serve(listener);
}

}  // namespace orvane::sweeper
