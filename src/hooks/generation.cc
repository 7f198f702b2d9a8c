// The generation of the rules in force, and how a connection follows it.
//
// What a verdict depends on besides the path changes in three ways: another
// permission map comes into force, the group map is replaced, or the cloud
// touches the permission refresh marker. Each moves its part of the
// generation. A connection keeps the generation its trustee set and its
// verdict cache were made under; at the start of an operation (the status
// verdict every request begins with) it reloads the set when a marker moved
// or the effective user changed, and empties the cache when anything moved,
// so a new map's grants and revocations both take effect at once. The
// cache's own questions follow the map's part as well (follow_map).
//
// A marker counts as changed whenever its status differs from the one last
// seen (another file renamed into place, whatever its modification time, or
// the same file written or touched).
#include "hooks/generation.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "common/fixed_paths.h"
#include "common/log.h"
#include "events/notices.h"
#include "identity/thread_ids.h"
#include "orvane/connection.h"
#include "permmap/current_map.h"

namespace {

constexpr int kSigusr1 = 10;

// The status of the two refresh markers. Asking for it takes two system
// calls, and every status verdict asks; while the daemon watches the
// markers, the status last read stays current until the daemon counts a
// change, so it is read again only then. Without a watching daemon it is
// read at every call, as the markers may change at any time.
//
// Each marker carries a version that moves whenever its status differs from
// the last one seen while it was present: a file renamed into place (another
// inode), written (its change time) or touched. A marker that disappears
// keeps its version: what was loaded from it stays until one is back.
struct MarkerStatus {
    struct One {
        orvane::paths::Fixed which;
        std::string path;
        bool present = false;
        struct stat seen {};   // the status when last present
        uint64_t version = 0;  // 0 until first seen present
    };
    One markers[2] = {{orvane::paths::Fixed::group_map, {}, false, {}, 0},
                      {orvane::paths::Fixed::permission_refresh, {}, false, {}, 0}};
    bool known = false;
    uint64_t changes = 0;  // the daemon's count when the status was read
};

MarkerStatus g_marker_status;

bool same_status(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

const MarkerStatus& marker_status()
{
    MarkerStatus& s = g_marker_status;
    const orvane::notices::Board* board = orvane::notices::live_board();
    // The count is read before the markers: a change after it moves the
    // count again, and the status is read anew at the next call.
    const uint64_t changes = board != nullptr ? board->marker_changes.load(std::memory_order_acquire) : 0;
    if (board != nullptr && s.known && s.changes == changes)
        return s;
    for (MarkerStatus::One& m : s.markers) {
        m.path = orvane::paths::fixed(m.which);
        struct stat st {};
        m.present = stat(m.path.c_str(), &st) == 0;
        if (m.present && (m.version == 0 || !same_status(st, m.seen))) {
            m.seen = st;
            ++m.version;
        }
    }
    s.known = board != nullptr;
    s.changes = changes;
    return s;
}

uint64_t& seen_version(ov_connection_private_data_t* pd, orvane::paths::Fixed which)
{
    return which == orvane::paths::Fixed::group_map ? pd->refresh_creds.groupmap_seen : pd->refresh_creds.permmap_seen;
}

}  // namespace

extern "C" {

ORVANE_API void refresh_credentials(ov_connection_private_data_t* pd) noexcept
{
    orvane::thread_ids::KnownIdentity known_identity;
    if (pd == nullptr)
        return;
    bool refresh = false;
    const MarkerStatus& status = marker_status();
    for (const MarkerStatus::One& m : status.markers) {
        time_t* stamp = m.which == orvane::paths::Fixed::group_map ? &pd->refresh_creds.groupmap_refresh
                                                                   : &pd->refresh_creds.permmap_refresh;
        if (!m.present) {
            OV_ERROR(m.which == orvane::paths::Fixed::group_map ? "Error: Group map refresh file %s is missing"
                                                                : "Error: Permission map refresh file %s is missing",
                     m.path.c_str());
            continue;
        }
        uint64_t& seen = seen_version(pd, m.which);
        if (m.version != seen) {
            OV_ERROR(m.which == orvane::paths::Fixed::group_map
                         ? "Orvane Group map will be refreshed  for process %d %u for pid %d "
                         : "Orvane Permissions map will be refreshed for process %d %u for pid %d ",
                     static_cast<int>(m.seen.st_mtime), static_cast<unsigned>(*stamp), static_cast<int>(getpid()));
            *stamp = time(nullptr);
            seen = m.version;
            refresh = true;
        }
    }
    const uid_t current = orvane::thread_ids::effective_uid();
    OV_LOG(10, "\n%s: geteuid returns curr_uid=%u", __func__, static_cast<unsigned>(current));
    if (current != 0 && current != pd->refresh_creds.euid) {
        pd->refresh_creds.euid = current;
        flush_perms_handler(kSigusr1, pd);
    } else if (refresh) {
        flush_perms_handler(kSigusr1, pd);
    }
}

}  // extern "C"

namespace orvane::hooks {

// The marker versions of this moment, taken as seen: read before a trustee
// set is loaded, so a change during the load is seen at the next stat.
void mark_markers_seen(ov_connection_private_data_t* pd)
{
    if (pd == nullptr)
        return;
    for (const MarkerStatus::One& m : marker_status().markers)
        if (m.present)
            seen_version(pd, m.which) = m.version;
}

void follow_map(ov_vfs_table_cache_t* cache)
{
    const uint64_t epoch = permmap::map_epoch();
    if (cache->map_epoch != epoch) {
        OV_LOG(10, "TLB: another permission map is in force, flushing");
        cache->flush_tlb = ORVANE_TLB_FLUSH;
        cache->map_epoch = epoch;
    }
}

}  // namespace orvane::hooks
