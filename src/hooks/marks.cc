// The appliance's own attributes on share objects: the fixed-folder mark,
// which the cloud side sets and the rules read, and the name of the SMB user
// who last changed an object, which the change records write. Both are read
// and written as root, never through a link.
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
#include "hooks/hook_rules.h"

using namespace orvane;
using namespace orvane::hooks;

extern "C" {

ORVANE_API fixed_folder_res is_fixed_folder(const char* full_path) noexcept
{
    OV_LOG(1, "%s : checking %s for FF", __func__, text(full_path));
    if (full_path == nullptr)
        return FOLDER_EACCES;
    ssize_t n;
    int err;
    {
        Root root;
        if (!root) {
            OV_ERROR("%s : failed to allocate perm_ctx", __func__);
            return FOLDER_EACCES;
        }
        // The marker is read off the folder itself, never through a link.
        char value;
        n = lgetxattr(full_path, XATTR_FIXED_FOLDER, &value, sizeof value);
        err = errno;
    }
    if (n == 0) {
        OV_LOG(1, "%s : %s is a Fixed Folder", __func__, full_path);
        return FIXED_FOLDER;
    }
    if (n < 0 && err == ENODATA) {
        OV_LOG(1, "%s : %s is NOT a Fixed Folder", __func__, full_path);
        return NOT_FIXED_FOLDER;
    }
    OV_ERROR("%s : failed to get xattr %s of %s folder errno %d", __func__, XATTR_FIXED_FOLDER, full_path,
             n < 0 ? err : 0);
    return FOLDER_EACCES;
}

ORVANE_API int set_xattr_modifying_user(const char* full_path, const char* username) noexcept
{
    OV_LOG(1, "%s username = [%s], path = [%s]", __func__, text(username), text(full_path));
    if (full_path == nullptr || username == nullptr)
        return -1;
    Root root;
    if (!root) {
        OV_ERROR("%s failed to allocate perm_ctx", __func__);
        return -1;
    }
    // Replaced when present, created when not; a link is not followed, so
    // root never marks a file outside the share through one.
    const int res = lsetxattr(full_path, XATTR_MODIFYING_USER, username, std::strlen(username), 0);
    if (res != 0)
        OV_ERROR("%s username = [%s], path = [%s], res=[%d], errno=[%d]", __func__, username, full_path, res, errno);
    return res;
}

}  // extern "C"
