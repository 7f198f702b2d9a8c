// Keeping the current map attached.
//
// A verdict runs for nearly every SMB operation. Attaching the map slot for
// each verdict and detaching it after (a mapping of the whole image, then
// page faults on first touch) would cost more than the verdict itself, so a
// process keeps the map it attached and asks the map semaphore set, with one
// semaphore read, whether the current slot is still the one it holds. A
// swap changes the index, and the next verdict attaches the new map and
// lets the old one go. A process holding an old map only delays the
// kernel's removal of that segment until its next verdict.
//
// The same read brings the published flag: a set that names no completed
// publication (a reset, or a set made anew) ends the use of the kept map at
// once. A set that root did not make is never read.
//
// While a living daemon vouches for its notices, even that read is spared:
// every change the library makes to the set is counted on the daemon's
// board before and after it is made, and a process whose count has not
// moved since it read the index still holds the current map. A change made
// by other means (a root shell's ipcrm) is not counted, so the index is
// read again at least once a second all the same.
#include "permmap/current_map.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <cerrno>
#include <string>

#include "common/fixed_paths.h"
#include "common/log.h"
#include "identity/root.h"
#include "events/notices.h"
#include "orvane/map_slots.h"
#include "permmap/child_index.h"
#include "permmap/image.h"
#include "permmap/slot_state.h"

namespace orvane::permmap {
namespace {

// An index read with no counted change since keeps its answer for at most
// this long.
constexpr int64_t kIndexTrustedForMs = 1000;

struct Kept {
    void* addr = nullptr;
    int index = -1;
    // The daemon's board and its count of set changes when the index was
    // last read, and when that was; board -1 when no board vouched.
    int board = -1;
    uint64_t set_changes = 0;
    int64_t read_ms = 0;
    int semaphore = -1;
    int refused = -1;      // a set that is not root's own, refused once
    std::string key_path;  // the key file the semaphore id was looked up with
    // Moves with every change of what current_map() answers.
    uint64_t epoch = 0;
    bool answered_none = true;
} g_kept;

// The answer of current_map(), counted when it differs from the last one.
const void* answer(const void* map)
{
    if ((map == nullptr) != g_kept.answered_none) {
        g_kept.answered_none = map == nullptr;
        ++g_kept.epoch;
    }
    return map;
}

int lookup_semaphore()
{
    const std::string path = paths::ftok_path();
    const key_t key = ftok(path.c_str(), ORVANE_MAP_SEM_PROJECT_ID);
    g_kept.key_path = path;
    const int id = key == -1 ? -1 : semget(key, 2, 0);
    // Whether root made a set cannot change: its creator is fixed, and only
    // the creator, the owner or root may change its owner and mode. A
    // refused set is logged once, not at every verdict.
    if (id != -1 && id != g_kept.refused && !map_semaphore_trusted(id))
        g_kept.refused = id;
    g_kept.semaphore = id != -1 && id != g_kept.refused ? id : -1;
    return g_kept.semaphore;
}

// The current slot index when a completed map is published, or -1.
int read_index()
{
    if (g_kept.semaphore == -1 || g_kept.key_path != paths::ftok_path())
        lookup_semaphore();
    int index = -1, published = 0;
    bool read = g_kept.semaphore != -1 && read_map_members(g_kept.semaphore, index, published);
    if (!read && (errno == EINVAL || errno == EIDRM) && lookup_semaphore() != -1)
        read = read_map_members(g_kept.semaphore, index, published);  // the set was made anew
    if (!read)
        return -1;
    if (published != 1) {
        OV_ERROR("PERM_MAP no completed permission map is published");
        return -1;
    }
    return index == 0 || index == 1 ? index : -1;
}

// True when the segment at `addr` holds all the bytes its header describes.
bool segment_holds_image(const void* addr)
{
    ImageView view(addr);
    if (!view.valid())
        return false;
    shmid_ds ds{};
    const int id = shmget(paths::map_slot_key(g_kept.index), 0, 0);
    return id != -1 && shmctl(id, IPC_STAT, &ds) == 0 && described_size(view.header()) <= ds.shm_segsz;
}

// What the daemon's board said just before the index was read.
struct BoardView {
    int board = -1;
    uint64_t set_changes = 0;
    int64_t at_ms = 0;
};

BoardView board_view(int64_t now_ms)
{
    const notices::Board* board = notices::live_board(now_ms);
    if (board == nullptr)
        return {};
    return {notices::live_board_id(), board->map_set_changes.load(std::memory_order_acquire), now_ms};
}

// True when the daemon's board says the set has not changed since the
// index of the kept map was read.
bool kept_index_current(int64_t now_ms)
{
    if (g_kept.addr == nullptr || g_kept.index == -1 || g_kept.board == -1)
        return false;
    const BoardView now = board_view(now_ms);
    return now.board == g_kept.board && now.set_changes == g_kept.set_changes &&
           now.at_ms - g_kept.read_ms < kIndexTrustedForMs;
}

// The map in force at `now_ms`; the clock is read once for both views of
// the board.
const void* current_map_at(int64_t now_ms)
{
    if (kept_index_current(now_ms))
        return g_kept.addr;
    // The board is read before the index: a change after this moves the
    // count, and the next call reads the index again.
    const BoardView before = board_view(now_ms);
    g_kept.board = -1;  // vouched for again only by the index read below
    const int index = read_index();
    if (index == -1)
        return answer(nullptr);
    if (g_kept.addr == nullptr || index != g_kept.index) {
        Root root;  // map slots carry no access bits
        void* addr = get_perm_map_addr();
        if (addr == nullptr)
            return answer(nullptr);
        release_current_map();
        g_kept.addr = addr;
        ++g_kept.epoch;
        index_image(addr);
        // A swap between the index read above and the attach leaves the
        // index unknown: the next call attaches again.
        g_kept.index = read_index() == index ? index : -1;
        if (g_kept.index != -1 && !segment_holds_image(addr)) {
            OV_ERROR("PERM_MAP the current map segment does not hold the image its header describes");
            release_current_map();
            return answer(nullptr);
        }
    }
    g_kept.board = before.board;
    g_kept.set_changes = before.set_changes;
    g_kept.read_ms = before.at_ms;
    return answer(g_kept.addr);
}

}  // namespace

const void* current_map() { return current_map_at(notices::monotonic_ms()); }

void release_current_map()
{
    if (g_kept.addr != nullptr) {
        forget_indexed_image(g_kept.addr);
        put_perm_map_addr(g_kept.addr);
        ++g_kept.epoch;
    }
    g_kept.addr = nullptr;
    g_kept.index = -1;
}

InForce map_in_force() { return map_in_force(notices::monotonic_ms()); }

InForce map_in_force(int64_t now_ms)
{
    const void* map = current_map_at(now_ms);
    return {map, g_kept.epoch};
}

uint64_t map_epoch() { return map_in_force().epoch; }

}  // namespace orvane::permmap
