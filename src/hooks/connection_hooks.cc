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
#include "common/thread_ids.h"
#include "common/privilege.h"
#include "enforce/own_entries.h"
#include "events/config_block.h"
#include "events/event_records.h"
#include "orvane/audit.h"
#include "orvane/events.h"
#include "orvane/lib_config.h"
#include "orvane/map_slots.h"
#include "orvane/perm_utils.h"
#include "vfs_event.pb-c.h"
#include "hooks/hook_rules.h"

using namespace orvane;
using namespace orvane::hooks;

extern "C" {

// ---------------------------------------------------------------------------
// Connection

ORVANE_API int connect_preprocess(const char* user, ov_connection_private_data_t* private_data, int audit_enabled,
                                  int* number_of_connected_users) noexcept
{
    orvane::thread_ids::KnownIdentity known_identity;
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
    const time_t now = time(nullptr);
    UserEntry entry;
    if (!lookup_user(user, 4096, entry)) {
        OV_ERROR("Error: cound not resolve user %s", text(user));
        return -1;
    }
    OV_ERROR("audit level is %d", audit_enabled);
    if (audit_enabled != 0)
        init_audit_buffer();

    int connected = 0;
    if (number_of_connected_users != nullptr)
        connected = ++*number_of_connected_users;
    OV_ERROR("orvane_connect: pid=%d (user=%s) current number of connected users=%d", static_cast<int>(getpid()), user,
             connected);

    private_data->refresh_creds.permmap_refresh = now;
    private_data->refresh_creds.groupmap_refresh = now;
    private_data->refresh_creds.euid = entry.pw.pw_uid;
    OV_LOG(10, "%s: sending uid=%u", __func__, static_cast<unsigned>(entry.pw.pw_uid));
    reset_groupmap(private_data);
    return 0;
}

ORVANE_API void disconnect_preprocess(ov_connection_private_data_t* private_data, int audit_enabled) noexcept
{
    orvane::thread_ids::KnownIdentity known_identity;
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
