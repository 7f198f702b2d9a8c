// The rules in force, read once per operation.
//
// Besides the path and the user, a verdict depends on the permission map in
// force and on the two refresh markers the cloud touches (the group map's,
// and the permission marker that asks for trustee sets to be reloaded).
// Reading them costs a look at the daemon's board at least, and a status of
// each marker when the board cannot vouch for them; a library call judges
// several paths (the object, its folder, the folders above), and each used
// to read them again, so one call could judge one path under one map and
// the next under another. An operation reads them once, at its first
// verdict, and every verdict of the operation is made under that snapshot.
//
// Each change moves one part of the snapshot's generation: another map in
// force (or none), a marker replaced, written or touched. A connection
// keeps the generation its trustee set and its verdict cache were made
// under (hooks/generation.cc), so one comparison says what to reload.
#include "snapshot/snapshot.h"

#include <sys/stat.h>

#include <atomic>
#include <memory>

#include "events/notices.h"
#include "permmap/current_map.h"

namespace orvane::snapshot {

// The thread's operations, in one thread-local object of plain data. In a
// shared library every use of a thread-local variable asks the dynamic
// loader for its address, and one that has to be constructed asks again
// for its guard: the snapshot itself is reached through a pointer kept
// here, set at the thread's first question. The snapshot lives on the heap:
// the library's thread-local variables stay small enough for the C library
// to place them in a thread's static TLS block when Samba opens the
// library, where reaching one costs no lookup at all.
struct ThreadState {
    int depth = 0;                 // operations open
    bool read = false;             // the snapshot was read within the outermost one
    Snapshot* snapshot = nullptr;  // t_snapshot's, once asked for
    uint64_t markers_copied = 0;   // the markers' reading the snapshot holds a copy of
};

namespace {

// The markers as last read, for the whole process. While the daemon
// watches them, the status last read stays current until the daemon counts
// a change, so they are read again only then; without a watching daemon
// they are read for every snapshot, as they may change at any time.
struct MarkerStatus {
    Marker group_map{paths::Fixed::group_map, {}, false, {}, 0};
    Marker permission_marker{paths::Fixed::permission_refresh, {}, false, {}, 0};
    bool known = false;
    uint64_t changes = 0;  // the daemon's count when the status was read
    uint64_t reads = 0;    // moves with every reading of the status
};

MarkerStatus g_markers;

thread_local ThreadState t_state;
thread_local std::unique_ptr<Snapshot> t_snapshot;  // freed when its thread ends

bool same_status(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

void read_marker(Marker& m)
{
    m.path = paths::fixed(m.which);
    struct stat st {};
    m.present = stat(m.path.c_str(), &st) == 0;
    if (m.present && (m.version == 0 || !same_status(st, m.seen))) {
        m.seen = st;
        ++m.version;
    }
}

const MarkerStatus& markers(int64_t now_ms)
{
    MarkerStatus& s = g_markers;
    const notices::Board* board = notices::live_board(now_ms);
    // The count is read before the markers: a change after it moves the
    // count again, and the status is read anew for the next snapshot.
    const uint64_t changes = board != nullptr ? board->marker_changes.load(std::memory_order_acquire) : 0;
    if (board != nullptr && s.known && s.changes == changes)
        return s;
    read_marker(s.group_map);
    read_marker(s.permission_marker);
    ++s.reads;
    s.known = board != nullptr;
    s.changes = changes;
    return s;
}

void read(ThreadState& t)
{
    Snapshot& into = *t.snapshot;
    // One reading of the clock for the map's board and the markers' board.
    const int64_t now_ms = notices::monotonic_ms();
    const permmap::InForce in_force = permmap::map_in_force(now_ms);
    const MarkerStatus& m = markers(now_ms);
    into.map = in_force.map;
    // The markers (paths and statuses) are copied only when they were read
    // again since this thread's last copy: most snapshots find them as
    // they were.
    if (t.markers_copied != m.reads) {
        into.group_map = m.group_map;
        into.permission_marker = m.permission_marker;
        t.markers_copied = m.reads;
    }
    into.generation.map = in_force.epoch;
    into.generation.group_map = m.group_map.version;
    into.generation.permission_marker = m.permission_marker.version;
}

}  // namespace

Operation::Operation() noexcept : state_(&t_state)
{
    if (state_->depth++ == 0)
        state_->read = false;
}

Operation::~Operation() { --state_->depth; }

const Snapshot& current()
{
    ThreadState& t = t_state;
    if (t.snapshot == nullptr)
        t.snapshot = (t_snapshot = std::make_unique<Snapshot>()).get();
    if (t.depth == 0 || !t.read) {
        read(t);
        t.read = t.depth > 0;
    }
    return *t.snapshot;
}

}  // namespace orvane::snapshot
