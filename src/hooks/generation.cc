// The generation of the rules in force, and how a connection follows it.
//
// What a verdict depends on besides the path changes in three ways: another
// permission map comes into force, the group map is replaced, or the cloud
// touches the permission refresh marker. Each moves its part of the
// generation the operation's snapshot reads (snapshot/snapshot.cc). A
// connection keeps the generation its trustee set and its verdict cache
// were made under (`made_under`); at the start of an operation (the status
// verdict every request begins with) it reloads the set when a marker moved
// or the effective user changed, and empties the cache when anything moved,
// so a new map's grants and revocations both take effect at once. The
// cache's own questions follow the map's part as well (follow_map).
#include "hooks/generation.h"

#include <time.h>
#include <unistd.h>

#include "common/fixed_paths.h"
#include "common/log.h"
#include "identity/thread_ids.h"
#include "orvane/connection.h"
#include "snapshot/snapshot.h"

namespace {

constexpr int kSigusr1 = 10;

uint64_t& made_under(ov_connection_private_data_t* pd, orvane::paths::Fixed which)
{
    return which == orvane::paths::Fixed::group_map ? pd->made_under.group_map : pd->made_under.permission_marker;
}

}  // namespace

extern "C" {

ORVANE_API void refresh_credentials(ov_connection_private_data_t* pd) noexcept
{
    orvane::snapshot::Operation operation;
    if (pd == nullptr)
        return;
    bool refresh = false;
    const orvane::snapshot::Snapshot& now = orvane::snapshot::current();
    for (const orvane::snapshot::Marker* marker : {&now.group_map, &now.permission_marker}) {
        const orvane::snapshot::Marker& m = *marker;
        time_t* stamp = m.which == orvane::paths::Fixed::group_map ? &pd->refresh_creds.groupmap_refresh
                                                                   : &pd->refresh_creds.permmap_refresh;
        if (!m.present) {
            OV_ERROR(m.which == orvane::paths::Fixed::group_map ? "Error: Group map refresh file %s is missing"
                                                                : "Error: Permission map refresh file %s is missing",
                     m.path.c_str());
            continue;
        }
        uint64_t& seen = made_under(pd, m.which);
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
    if (pd != nullptr)
        pd->made_under = snapshot::current().generation;
}

void follow_map(ov_connection_private_data_t* pd)
{
    const uint64_t map = snapshot::current().generation.map;
    if (pd->made_under.map != map) {
        OV_LOG(10, "TLB: another permission map is in force, flushing");
        pd->vfs_table_cache.flush_tlb = ORVANE_TLB_FLUSH;
        pd->made_under.map = map;
    }
}

}  // namespace orvane::hooks
