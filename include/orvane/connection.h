/*
 * Per-connection state of the library: the connection's private data (laid
 * out here, allocated zeroed by the VFS module), the verdict cache of stat
 * verdicts per share-relative path, and the refresh of the connection's
 * trustee set when the group map or the permission marker changes.
 */
#ifndef ORVANE_CONNECTION_H
#define ORVANE_CONNECTION_H

#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include "orvane/enforce.h"
#include "orvane/export.h"

ORVANE_EXTERN_C_BEGIN

#define ORVANE_TLB_SLOTS 1024
#define ORVANE_TLB_HINTS 16384
#define ORVANE_TLB_FLUSH 21
#define ORVANE_TLB_NORMAL 9

/* The modify record of the file a connection has open for writing. */
typedef struct modify_file_evt_s {
    char *path;
    int is_modified;
    int is_nav_cache;
} modify_file_evt_s_t;

typedef struct _orvane_config {
    int allow_computeracct;
} orvane_config;

typedef struct refresh_credentials_s {
    time_t permmap_refresh;
    time_t groupmap_refresh;
    uid_t euid;      /* the user whose trustee set is loaded; -1 before the first connect */
    uid_t tlb_owner; /* the user for whom the cache was last flushed */
} refresh_crendetials_t;

/* The generation of the rules in force, counted by the process: another
   permission map in force (or none), and the versions of the group map and
   of the permission refresh marker (each moves when the marker is seen
   replaced, rewritten or touched). */
typedef struct ov_generation_s {
    uint64_t map;
    uint64_t group_map;
    uint64_t permission_marker;
} ov_generation_t;

typedef struct tlb_perms_s {
    uint32_t set[2];   /* bit op: a verdict for op is cached */
    uint32_t value[2]; /* bit op: that verdict is allow */
} tlb_perms_t;

typedef struct vfs_table_cache_s {
    tlb_perms_t tlb_perms[ORVANE_TLB_SLOTS];
    char *tlb_paths[ORVANE_TLB_SLOTS];
    int tlb_index_table[ORVANE_TLB_SLOTS]; /* recency order: position 0 is the most recent */
    int flush_tlb;
    int vfs_tlb_end; /* number of used slots */
    /* per slot, a hash of its path: a lookup compares only the paths whose
       hash agrees, instead of every cached path */
    uint32_t tlb_hashes[ORVANE_TLB_SLOTS];
    /* by the low bits of a hash, the slot plus one that last took a path
       with that hash (0: none): a lookup tries it first; a hint gone stale
       fails the hash and path comparison and the hashes are searched */
    uint16_t tlb_hints[ORVANE_TLB_HINTS];
    /* by the same low bits, how many cached paths have such a hash: a path
       whose count is 0 is not cached, and the hashes are not searched. With
       the cache full, 15 of 16 new names (a listing's) find a count of 0 */
    uint16_t tlb_bucket_paths[ORVANE_TLB_HINTS];
    /* per slot, the bytes its path's memory holds: a new path takes the
       memory of the one it evicts when it fits, without reading it first */
    uint16_t tlb_path_sizes[ORVANE_TLB_SLOTS];
} ov_vfs_table_cache_t;

typedef struct connection_private_data_s {
    char *user_name_as_passed_in;
    orvane_config config;
    refresh_crendetials_t refresh_creds;
    /* the generation the trustee set and the verdict cache were made under:
       a verdict cached under one map is never answered under another */
    ov_generation_t made_under;
    process_trustees_t groupmap;
    ov_vfs_table_cache_t vfs_table_cache;
    modify_file_evt_s_t *pmodify;
} ov_connection_private_data_t;

ORVANE_API void init_private_data(ov_connection_private_data_t *pd) ORVANE_NOEXCEPT;
ORVANE_API void init_tlb(ov_vfs_table_cache_t *cache) ORVANE_NOEXCEPT;
ORVANE_API void destroy_tlb(ov_vfs_table_cache_t *cache) ORVANE_NOEXCEPT;
ORVANE_API e_vfs_enforce_perms_t check_tlb(const char *path, e_fsop_type_t op, int *index,
                                           ov_vfs_table_cache_t *cache) ORVANE_NOEXCEPT;
ORVANE_API void add_tlb_entry(const char *path, int slot, e_fsop_type_t op, e_vfs_enforce_perms_t value,
                              ov_vfs_table_cache_t *cache) ORVANE_NOEXCEPT;
ORVANE_API void update_tlb_entry(int slot, e_fsop_type_t op, e_vfs_enforce_perms_t value,
                                 ov_vfs_table_cache_t *cache) ORVANE_NOEXCEPT;
ORVANE_API void del_tlb_entry(const char *path, ov_vfs_table_cache_t *cache) ORVANE_NOEXCEPT;
ORVANE_API int _tlb_lookup_path(const char *path, ov_vfs_table_cache_t *cache) ORVANE_NOEXCEPT;
ORVANE_API int _update_tlb_hit(int slot, ov_vfs_table_cache_t *cache) ORVANE_NOEXCEPT;

ORVANE_API e_vfs_enforce_perms_t check_perms(const char *shareroot, const char *path, e_fsop_type_t op,
                                             ov_connection_private_data_t *private_data,
                                             int force_path_type) ORVANE_NOEXCEPT;
ORVANE_API int reset_groupmap(ov_connection_private_data_t *private_data) ORVANE_NOEXCEPT;
ORVANE_API void flush_perms_handler(int signal, ov_connection_private_data_t *private_data) ORVANE_NOEXCEPT;
ORVANE_API void refresh_credentials(ov_connection_private_data_t *private_data) ORVANE_NOEXCEPT;
ORVANE_API int is_computer_name(const char *name) ORVANE_NOEXCEPT;

ORVANE_EXTERN_C_END

#endif /* ORVANE_CONNECTION_H */
