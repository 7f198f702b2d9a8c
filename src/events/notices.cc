// The daemon's notices: the board, the daemon's watch of the refresh
// markers, and the workers' view of the board.
#include "events/notices.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/fixed_paths.h"
#include "common/ipc_owner.h"
#include "common/log.h"
#include "common/unique_fd.h"

namespace orvane::notices {
namespace {

constexpr mode_t kMode = 0644;

key_t board_key(const std::string& ftok_path) { return ftok(ftok_path.c_str(), kProjectId); }

// ---- Daemon side

Board* g_own = nullptr;
int g_own_id = -1;

struct Watch {
    std::thread thread;
    UniqueFd stop_read;
    UniqueFd stop_write;
} g_watch;

// One watched folder and the names in it that are markers.
struct WatchedFolder {
    int wd;
    std::vector<std::string> names;
};

std::vector<WatchedFolder> add_watches(int inotify_fd)
{
    namespace fs = std::filesystem;
    std::vector<WatchedFolder> folders;
    for (paths::Fixed marker : {paths::Fixed::group_map, paths::Fixed::permission_refresh}) {
        const fs::path path = paths::fixed(marker);
        // The group map is replaced by a rename, so its folder is watched,
        // not the file.
        const uint32_t mask = IN_ATTRIB | IN_CLOSE_WRITE | IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                              IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
        const int wd = inotify_add_watch(inotify_fd, path.parent_path().c_str(), mask);
        if (wd == -1) {
            OV_ERROR("SWEEPER sweeper:cannot watch %s: %s; workers check the marker themselves",
                     path.parent_path().c_str(), std::strerror(errno));
            return {};
        }
        auto same = [wd](const WatchedFolder& f) { return f.wd == wd; };
        auto it = std::find_if(folders.begin(), folders.end(), same);
        if (it == folders.end())
            it = folders.insert(folders.end(), WatchedFolder{wd, {}});
        it->names.push_back(path.filename());
    }
    return folders;
}

struct MarkerEvents {
    bool marker_changed = false;  // a marker changed, or may have (an overflow)
    bool watch_lost = false;      // a watched folder went away or moved
};

MarkerEvents read_marker_events(int inotify_fd, const std::vector<WatchedFolder>& folders)
{
    alignas(inotify_event) char buf[16 * 1024];
    MarkerEvents seen;
    for (;;) {
        const ssize_t n = read(inotify_fd, buf, sizeof buf);
        if (n <= 0)
            return seen;
        for (ssize_t at = 0; at < n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            if ((ev->mask & IN_Q_OVERFLOW) != 0)
                seen.marker_changed = true;
            if ((ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) {
                seen.marker_changed = true;
                seen.watch_lost = true;
            }
            for (const WatchedFolder& f : folders)
                if (f.wd == ev->wd && ev->len > 0)
                    for (const std::string& name : f.names)
                        seen.marker_changed = seen.marker_changed || name == ev->name;
        }
    }
}

void watch_markers(Board* board, int stop_fd)
{
    UniqueFd inotify(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (inotify.get() < 0)
        OV_ERROR("SWEEPER sweeper:cannot watch the refresh markers: %s", std::strerror(errno));
    std::vector<WatchedFolder> folders;
    for (;;) {
        if (inotify.get() >= 0 && folders.empty()) {
            folders = add_watches(inotify.get());
            if (!folders.empty()) {
                // Whatever happened before the watch counts as a change.
                board->marker_changes.fetch_add(1, std::memory_order_release);
                board->watching.store(1, std::memory_order_release);
            }
        }
        board->heartbeat_ms.store(monotonic_ms(), std::memory_order_release);
        pollfd fds[2] = {{stop_fd, POLLIN, 0}, {inotify.get(), POLLIN, 0}};
        const int ready = poll(fds, 2, 1000);
        if (ready > 0 && (fds[0].revents & (POLLIN | POLLHUP)) != 0)
            return;
        if (ready <= 0 || (fds[1].revents & POLLIN) == 0)
            continue;
        const MarkerEvents seen = read_marker_events(inotify.get(), folders);
        if (seen.marker_changed)
            board->marker_changes.fetch_add(1, std::memory_order_release);
        if (seen.watch_lost) {
            // Until the folder is back and watched again, workers check the
            // markers themselves.
            board->watching.store(0, std::memory_order_release);
            for (const WatchedFolder& f : folders)
                inotify_rm_watch(inotify.get(), f.wd);
            folders.clear();
        }
    }
}

// ---- Worker side

struct Seen {
    const Board* board = nullptr;
    int id = -1;
    std::string ftok_path;
    int64_t next_lookup_ms = 0;
} g_seen;

bool vouched(const Board* b, int64_t now)
{
    return b->watching.load(std::memory_order_acquire) == 1 &&
           now - b->heartbeat_ms.load(std::memory_order_acquire) <= kStaleAfterMs;
}

// The board of segment `id` when root made it as the daemon does, attached
// read-only for workers or writable for a writer of the map set; else null.
Board* attach(int id, int shmflg)
{
    ipc_perm perm{};
    size_t size = 0;
    if (!ipc::segment_perm(id, perm, &size) || size < sizeof(Board))
        return nullptr;
    if (!ipc::root_made(perm, kMode)) {
        OV_ERROR("the daemon's notices are not the daemon's (%s): not used", ipc::describe(perm).c_str());
        return nullptr;
    }
    void* at = shmat(id, nullptr, shmflg);
    if (at == reinterpret_cast<void*>(-1))
        return nullptr;
    auto* b = static_cast<Board*>(at);
    if (b->magic != kMagic || b->size != sizeof(Board)) {
        shmdt(at);
        return nullptr;
    }
    return b;
}

void drop_seen()
{
    if (g_seen.board != nullptr)
        shmdt(g_seen.board);
    g_seen.board = nullptr;
    g_seen.id = -1;
}

}  // namespace

// The coarse clock: every use compares spans of a second or more, and a
// worker reads it several times per request, where the precise clock costs
// a hardware counter read (slow under some hypervisors).
int64_t monotonic_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

Board* create_board()
{
    const key_t key = board_key(paths::ftok_path());
    if (key == -1) {
        OV_ERROR("SWEEPER sweeper:cannot make the notices key: %s", std::strerror(errno));
        return nullptr;
    }
    // Whatever is under the key (a board of a killed daemon, or anyone's
    // segment) is replaced: workers attached to an old board see it go stale.
    const int old = shmget(key, 0, 0);
    if (old != -1)
        shmctl(old, IPC_RMID, nullptr);
    const int id = shmget(key, sizeof(Board), IPC_CREAT | IPC_EXCL | kMode);
    if (id == -1) {
        OV_ERROR("SWEEPER sweeper:cannot create the notices segment: %s", std::strerror(errno));
        return nullptr;
    }
    void* at = shmat(id, nullptr, 0);
    if (at == reinterpret_cast<void*>(-1)) {
        OV_ERROR("SWEEPER sweeper:cannot attach the notices segment: %s", std::strerror(errno));
        shmctl(id, IPC_RMID, nullptr);
        return nullptr;
    }
    auto* b = static_cast<Board*>(at);
    b->magic = kMagic;
    b->size = sizeof(Board);
    b->watching.store(0);
    b->staging_segment.store(-1);
    b->marker_changes.store(0);
    b->heartbeat_ms.store(monotonic_ms());
    b->map_set_changes.store(0);
    g_own = b;
    g_own_id = id;
    return b;
}

void remove_board()
{
    if (g_own == nullptr)
        return;
    g_own->watching.store(0, std::memory_order_release);
    g_own->staging_segment.store(-1, std::memory_order_release);
    shmdt(g_own);
    shmctl(g_own_id, IPC_RMID, nullptr);
    g_own = nullptr;
    g_own_id = -1;
}

Board* own_board() { return g_own; }

void start_marker_watch()
{
    if (g_own == nullptr || g_watch.thread.joinable())
        return;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        OV_ERROR("SWEEPER sweeper:cannot watch the refresh markers: %s", std::strerror(errno));
        return;
    }
    g_watch.stop_read = UniqueFd(fds[0]);
    g_watch.stop_write = UniqueFd(fds[1]);
    Board* board = g_own;
    const int stop_fd = fds[0];
    // The thread takes no signals: the daemon's handlers wake its main loop.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    g_watch.thread = std::thread([board, stop_fd] { watch_markers(board, stop_fd); });
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void stop_marker_watch()
{
    if (!g_watch.thread.joinable())
        return;
    if (g_own != nullptr)
        g_own->watching.store(0, std::memory_order_release);
    g_watch.stop_write.reset();  // the watch sees the pipe close
    g_watch.thread.join();
    g_watch.stop_read.reset();
}

MapSetChange::MapSetChange() : board_(g_own)
{
    if (board_ == nullptr) {
        // Only the daemon's board is written; workers trust no other.
        const key_t key = board_key(paths::ftok_path());
        const int id = key == -1 ? -1 : shmget(key, 0, 0);
        board_ = id != -1 ? attach(id, 0) : nullptr;
        attached_ = board_ != nullptr;
    }
    if (board_ != nullptr)
        board_->map_set_changes.fetch_add(1, std::memory_order_acq_rel);
}

MapSetChange::~MapSetChange()
{
    if (board_ == nullptr)
        return;
    const int saved = errno;  // the caller reports the change's own failure
    board_->map_set_changes.fetch_add(1, std::memory_order_acq_rel);
    if (attached_)
        shmdt(board_);
    errno = saved;
}

const Board* live_board() { return live_board(monotonic_ms()); }

const Board* live_board(int64_t now)
{
    if (g_seen.board != nullptr && vouched(g_seen.board, now))
        return g_seen.board;
    if (now < g_seen.next_lookup_ms)
        return nullptr;
    g_seen.next_lookup_ms = now + 1000;
    const std::string ftok_path = paths::ftok_path();
    const key_t key = board_key(ftok_path);
    const int id = key == -1 ? -1 : shmget(key, 0, 0);
    if (id == -1 || id != g_seen.id || ftok_path != g_seen.ftok_path) {
        drop_seen();
        g_seen.ftok_path = ftok_path;
        if (id == -1)
            return nullptr;
        g_seen.board = attach(id, SHM_RDONLY);
        if (g_seen.board != nullptr)
            g_seen.id = id;
    }
    return g_seen.board != nullptr && vouched(g_seen.board, now) ? g_seen.board : nullptr;
}

int live_board_id() { return g_seen.board != nullptr ? g_seen.id : -1; }

}  // namespace orvane::notices
