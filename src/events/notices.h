// The daemon's notices: a small shared segment through which the daemon
// tells every worker, by plain memory loads, what workers would otherwise
// ask the kernel about on every operation.
//
//  - The refresh markers: the daemon watches the group map and the
//    permission marker (inotify on their folders) and counts every change.
//    A worker whose count has not moved since it last read the markers'
//    status knows that status is still current.
//  - The staging buffer: the id of the segment the daemon made, so that a
//    worker keeps its attachment until the daemon has replaced the buffer.
//  - The map semaphore set: every change the library makes to it (a swap,
//    a publication, a reset) is counted before and after it is made. A
//    worker that read the count before it read the current slot, and finds
//    the count unmoved, knows the slot it read is still the current one.
//
// The notices hold only while the daemon is alive: it beats a monotonic
// clock stamp into the segment every second, and a worker that finds the
// stamp older than a few seconds (the daemon was killed), the watch off (the
// daemon stopped, or could not watch) or no segment at all, asks the kernel
// as before. Like every object that carries what workers rely on, the
// segment is trusted only when root made it (mode 0644: readable by the SMB
// users, written by the daemon alone).
#pragma once

#include "orvane/events.h"

#include <sys/types.h>

#include <atomic>
#include <cstdint>

namespace orvane::notices {

struct Board {
    uint32_t magic;
    uint32_t size;                          // sizeof(Board) as the daemon built it
    std::atomic<uint32_t> watching;         // 1 while the markers are watched
    std::atomic<int32_t> staging_segment;   // the staging buffer's id, -1 when none
    std::atomic<uint64_t> marker_changes;   // changes seen of either marker
    std::atomic<int64_t> heartbeat_ms;      // CLOCK_MONOTONIC_COARSE, in milliseconds
    std::atomic<uint64_t> map_set_changes;  // changes made to the map semaphore set
};
static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<int64_t>::is_always_lock_free,
              "the board is shared between processes");

constexpr uint32_t kMagic = 0x4f564e42;  // "OVNB"
// Project id of the board's key (ftok of the IPC key file).
constexpr int kProjectId = ORVANE_NOTICES_PROJECT_ID;
// A board whose stamp is older than this is a dead daemon's.
constexpr int64_t kStaleAfterMs = 5000;

int64_t monotonic_ms();

// ---- Daemon side --------------------------------------------------------

// Creates the board (replacing whatever is under the key), or null with the
// reason logged. The daemon keeps it until remove_board().
Board* create_board();
// Marks the board as no longer vouched for, then removes it.
void remove_board();
// The daemon's board, or null.
Board* own_board();

// Watches the two markers in a thread of the daemon and beats the stamp;
// stop_marker_watch() ends the thread. Without a board, nothing happens.
void start_marker_watch();
void stop_marker_watch();

// ---- Writers of the map semaphore set -----------------------------------

// Counts a change of the map semaphore set on the board when the scope
// starts and again when it ends, so that a reader that read the count
// before the change, or while it was being made, finds it moved. The
// daemon, and its messenger and loaders (forked after the board was made),
// use the board they inherited; any other process looks it up.
class MapSetChange {
public:
    MapSetChange();
    ~MapSetChange();
    MapSetChange(const MapSetChange&) = delete;
    MapSetChange& operator=(const MapSetChange&) = delete;

private:
    Board* board_ = nullptr;
    bool attached_ = false;  // looked up for this change, detached at the end
};

// ---- Worker side --------------------------------------------------------

// The board when a living daemon vouches for it, else null. Finding it
// again after the daemon changed is tried at most once a second.
const Board* live_board();
// The same, at `now_ms` as read from monotonic_ms() (a caller that needs the
// clock itself too reads it once).
const Board* live_board(int64_t now_ms);
// The segment id of the board live_board() last returned (a board made
// anew is another segment, and its counts start again), or -1.
int live_board_id();

}  // namespace orvane::notices
