// Every fixed path and IPC key of the system, with the installed values as
// defaults. Tests and the sandbox redirect them through the environment so
// that nothing touches a real installation:
//  - ORVANE_ROOT (when set and not empty) is prefixed to every fixed absolute
//    path under /etc/orvane, /etc/orvane_audit, /var, /orvane and
//    /orchestrator. System paths (/dev/null, /proc, library locations) are
//    never prefixed, and neither are paths read from configuration values.
//  - ORVANE_IPC_FTOK_PATH replaces "/dev/null" as the file given to ftok.
//  - ORVANE_MAP_SLOT_KEY (hexadecimal) replaces the key of map slot 0; slot 1
//    is that key plus one.
//  - ORVANE_LIBVFS replaces the path from which the module opens the library.
// The environment is read at each call; the callers that sit on hot paths
// keep what they resolved.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace orvane::paths {

enum class Fixed {
    sweeper_conf,        // the daemon's INI file
    map_file,            // the persisted permission map
    group_map,           // the binary group map
    permission_refresh,  // marker: its modification time asks for a verdict refresh
    perm_log,            // the permission log
    sweeper_pid,
    messenger_pid,
    sweeper_lock,
    share_root,          // mount point of the share
    conf_dir,            // appliance configuration directory
    rescan_marker,       // asks the sync engine for a rescan
    sync_in_progress,    // exists while the sync engine runs a sync
    sync_pause,          // pauses the sync engine while it exists
    data_root,           // the tree's start when the mount point's Shared is a link
    local_uuid,          // per-appliance identifier file (the token's key material)
    token_settings,      // deployment settings of the token deciphering
    audit_conf,          // the forwarder's INI file
    audit_settings,      // the forwarder's cloud settings store
    reporting_conf,      // the reporting agent's YAML file
    reporting_drop_dir,  // event files dropped by other components
    core_dir,            // core dumps
    update_status,       // the update component's status file
    reporting_db,        // the reporting agent's event database (its configuration's default)
    reporting_log,       // the reporting agent's log file
    auditfwd_status,     // the audit forwarder's status file (read by orvane-status)
    reporting_status,    // the reporting agent's status file (read by orvane-status)
    load_dir,            // orvane-load's copies of the pairs it publishes
    cluster_conf,        // a node's cluster settings (orvane-cluster): the cluster's map folder
    cluster_catch_up_pid,  // exists while a stale node loads the cluster's map
};

// The installed value of a fixed path, before any redirection.
std::string_view default_path(Fixed which);

// The path to use now: the installed value under ORVANE_ROOT.
std::string fixed(Fixed which);

// Prefixes ORVANE_ROOT to an absolute path of the installation.
std::string under_root(std::string_view absolute_path);

// The file given to ftok for the IPC keys made from project ids.
std::string ftok_path();

// Key of map slot 0 or 1.
key_t map_slot_key(int slot);

// Where the VFS module finds the library.
std::string libvfs_path();

}  // namespace orvane::paths
