// The processing of a tree connect and disconnect: the connection's
// trustee set, its refresh stamps and the count of connected users.
#include "orvane/processing.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <ctime>
#include <vector>

#include "audit_event.pb-c.h"
#include "common/log.h"
#include "identity/thread_ids.h"
#include "identity/root.h"
#include "enforce/own_entries.h"
#include "events/config_block.h"
#include "events/event_records.h"
#include "orvane/audit.h"
#include "orvane/events.h"
#include "orvane/lib_config.h"
#include "orvane/map_slots.h"
#include "orvane/perm_utils.h"
#include "vfs_event.pb-c.h"
#include "hooks/generation.h"
#include "hooks/hook_rules.h"
#include "snapshot/snapshot.h"

using namespace orvane;
using namespace orvane::hooks;

namespace {

bool resolve_user(const char* user, UserEntry& entry)
{
    if (lookup_user(user, 4096, entry))
        return true;
    OV_ERROR("Error: cound not resolve user %s", text(user));
    return false;
}

// Makes the user of `entry` the connection's user: its uid, its trustee set
// from the group map, an empty verdict cache and the refresh markers as
// they are now. The markers are taken as seen before the group map is
// loaded, so a change during the load is seen at the next status query.
void load_user(const UserEntry& entry, ov_connection_private_data_t* pd)
{
    destroy_tlb(&pd->vfs_table_cache);
    init_tlb(&pd->vfs_table_cache);
    const time_t now = time(nullptr);
    pd->refresh_creds.permmap_refresh = now;
    pd->refresh_creds.groupmap_refresh = now;
    pd->refresh_creds.euid = entry.pw.pw_uid;
    pd->refresh_creds.tlb_owner = entry.pw.pw_uid;
    mark_markers_seen(pd);
    OV_LOG(10, "%s: sending uid=%u", __func__, static_cast<unsigned>(entry.pw.pw_uid));
    reset_groupmap(pd);
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------
// Connection

ORVANE_API int connect_preprocess(const char* user, ov_connection_private_data_t* private_data, int audit_enabled,
                                  int* number_of_connected_users) noexcept
{
    orvane::snapshot::Operation operation;
    if (private_data == nullptr)
        return -1;
    OV_TRACE("Calling init_tlb ");
    destroy_tlb(&private_data->vfs_table_cache);
    init_tlb(&private_data->vfs_table_cache);
    OV_TRACE("After calling init_tlb ");

    if (init_perm_map_semaphore() == -1) {
        OV_ERROR("init_perm_map_semaphore FAILED ");
        return -1;
    }
    UserEntry entry;
    if (!resolve_user(user, entry))
        return -1;
    OV_ERROR("audit level is %d", audit_enabled);
    if (audit_enabled != 0)
        init_audit_buffer();

    int connected = 0;
    if (number_of_connected_users != nullptr)
        connected = ++*number_of_connected_users;
    OV_ERROR("orvane_connect: pid=%d (user=%s) current number of connected users=%d", static_cast<int>(getpid()), user,
             connected);
    load_user(entry, private_data);
    return 0;
}

// SMB1 lets several sessions of one client share a tree connect, and Samba
// serves each request as its own session's user: when the connection serves
// another user than before, it judges, records and audits as that user.
ORVANE_API int change_user_preprocess(const char* user, ov_connection_private_data_t* private_data) noexcept
{
    orvane::snapshot::Operation operation;
    if (private_data == nullptr || user == nullptr) {
        errno = EINVAL;
        return -1;
    }
    OV_LOG(2, "orvane: pid=%d connection now serves user=%s", static_cast<int>(getpid()), user);
    UserEntry entry;
    if (!resolve_user(user, entry)) {
        // Nothing of the former user may remain in use.
        std::free(private_data->groupmap.gids);
        private_data->groupmap.gids = nullptr;
        private_data->groupmap.num_sup_gids = 0;
        private_data->refresh_creds.euid = static_cast<uid_t>(-1);
        private_data->groupmap.euid = static_cast<uid_t>(-1);
        errno = EACCES;
        return -1;
    }
    load_user(entry, private_data);
    return 0;
}

ORVANE_API void disconnect_preprocess(ov_connection_private_data_t* private_data, int audit_enabled) noexcept
{
    orvane::snapshot::Operation operation;
    if (private_data != nullptr) {
        destroy_tlb(&private_data->vfs_table_cache);
        // The trustee set's group list is the connection's own copy.
        std::free(private_data->groupmap.gids);
        private_data->groupmap.gids = nullptr;
        private_data->groupmap.num_sup_gids = 0;
    }
    flush_staging_buffer();
    if (audit_enabled != 0)
        flush_audit_buffer();
}

}  // extern "C"
