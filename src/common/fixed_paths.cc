/*
 * Answers where a file, an IPC key or the library is to be found, from built-in values that
 * environment variables can override. fixed() looks the path up with default_path and passes it
 * through under_root; the ftok file, the slot key and the library path each have a variable of
 * their own and skip that prefix. The variables are all read through env(), so a blank one leaves
 * the built-in value in force.
 */
#include "common/fixed_paths.h"

#include <cerrno>
#include <cstdlib>

#include "common/log.h"

namespace orvane::paths {
namespace {

constexpr key_t kMapSlotKey = 0x70657269;
// A private folder: nothing links the library, the module opens it by this
// path, so it stays out of the public library folder and out of ldconfig's
// cache. The install rule (src/CMakeLists.txt) puts it here.
constexpr std::string_view kLibVfs = "/usr/lib/x86_64-linux-gnu/orvane/liborvanevfs.so";

// The id is stored beside the path, so the table's order need not follow the enum's.
struct Entry {
    Fixed id;
    std::string_view path;
};

// A new Fixed value needs a row here. Without one default_path returns an empty view, and fixed()
// gives an empty string or the bare root directory.
constexpr Entry kTable[] = {
    {Fixed::sweeper_conf, "/etc/orvane/sweeper.conf"},
    {Fixed::map_file, "/etc/orvane/.permbe_map"},
    {Fixed::group_map, "/etc/orvane/groupmap_refresh"},
    {Fixed::permission_refresh, "/etc/orvane/permission_refresh"},
    {Fixed::perm_log, "/var/log/orvane_perms.log"},
    {Fixed::sweeper_pid, "/var/run/orvane_sweeper.pid"},
    {Fixed::messenger_pid, "/var/run/orvane_messenger_load.pid"},
    {Fixed::sweeper_lock, "/var/lock/subsys/orvane_sweeper"},
    {Fixed::share_root, "/orvane"},
    {Fixed::conf_dir, "/orvane/.conf"},
    {Fixed::rescan_marker, "/orvane/.conf/orvane_event_status.dirty"},
    {Fixed::sync_in_progress, "/orvane/.conf/.sync_in_progress"},
    {Fixed::sync_pause, "/orvane/.conf/sync.off"},
    {Fixed::data_root, "/orvane/data"},
    {Fixed::local_uuid, "/orvane/.conf/.local_uuid"},
    {Fixed::token_settings, "/etc/orvane/token.conf"},
    {Fixed::audit_conf, "/etc/orvane_audit/orvane_audit.conf"},
    {Fixed::audit_settings, "/etc/orvane_audit/settings.json"},
    {Fixed::reporting_conf, "/etc/orvane/reporting.yaml"},
    {Fixed::reporting_drop_dir, "/orvane/.reporting"},
    {Fixed::core_dir, "/orvane/.core"},
    {Fixed::update_status, "/orchestrator/.update_status.json"},
    {Fixed::reporting_db, "/var/lib/orvane-reporting/device_events.db"},
    {Fixed::reporting_log, "/var/log/orvane_reporting.log"},
    {Fixed::auditfwd_status, "/var/lib/orvane/auditfwd.status.json"},
    {Fixed::reporting_status, "/var/lib/orvane/reporting.status.json"},
    {Fixed::load_dir, "/var/lib/orvane/load"},
    {Fixed::cluster_conf, "/etc/orvane/cluster.conf"},
    {Fixed::cluster_catch_up_pid, "/var/run/orvane_cluster_catch_up.pid"},
};

// The pointer leads into the environment, where a later setenv or putenv can invalidate it, so the
// callers here use or copy it at once.
const char* env(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

std::string_view default_path(Fixed which)
{
    for (const Entry& e : kTable)
        if (e.id == which)
            return e.path;
    return {};
}

std::string under_root(std::string_view absolute_path)
{
    std::string path;
    if (const char* root = env("ORVANE_ROOT")) {
        path = root;
        // The installed paths begin with a slash, so the root gives up its own: "/tmp/box/" and
        // "/etc/orvane/cluster.conf" make "/tmp/box/etc/orvane/cluster.conf". A root of "/"
        // shrinks to nothing and leaves the installed path.
        while (!path.empty() && path.back() == '/')
            path.pop_back();
    }
    path += absolute_path;
    return path;
}

std::string fixed(Fixed which) { return under_root(default_path(which)); }

// ftok builds its key from the file's inode and device, so the file must exist, and processes that
// share an object must be given the same one.
std::string ftok_path()
{
    const char* redirected = env("ORVANE_IPC_FTOK_PATH");
    return redirected != nullptr ? redirected : "/dev/null";
}

key_t map_slot_key(int slot)
{
    key_t base = kMapSlotKey;
    if (const char* text = env("ORVANE_MAP_SLOT_KEY")) {
        char* end = nullptr;
        // strtoul sets errno on overflow but does not clear it on success, so an old error would
        // otherwise reject a good key.
        errno = 0;
        unsigned long value = std::strtoul(text, &end, 16);
        // The whole text must be a number. Zero is IPC_PRIVATE, which would never lead two
        // processes to the same object. The upper limit leaves room for slot 1: 0x7FFFFFFE + 1 is
        // 0x7FFFFFFF, the largest key_t.
        if (errno == 0 && end != text && *end == '\0' && value != 0 && value <= 0x7FFFFFFEul)
            base = static_cast<key_t>(value);
        else
            OV_ERROR("ORVANE_MAP_SLOT_KEY %s is not a hexadecimal key; using 0x%x", text,
                     static_cast<unsigned>(kMapSlotKey));
    }
    return base + slot;
}

std::string libvfs_path()
{
    const char* redirected = env("ORVANE_LIBVFS");
    return redirected != nullptr ? redirected : std::string(kLibVfs);
}

}  // namespace orvane::paths
