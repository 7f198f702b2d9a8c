/*
 * Loading a permission map: sizing it from the size file, laying out its
 * header, building it from the data file or reloading it from the map file,
 * and persisting it.
 *
 * A load runs as: get_permbe_shmsize (sizes the image) -> the caller provides
 * memsize bytes as membuf -> init_permbe_shm (lays out the header, then
 * builds from the data file and persists, or reloads the map file).
 */
#ifndef ORVANE_PERMMAP_LOAD_H
#define ORVANE_PERMMAP_LOAD_H

#include <stdint.h>

#include "orvane/export.h"
#include "orvane/perm_utils.h"

ORVANE_EXTERN_C_BEGIN

/* States of the size file parser. */
typedef enum json_mapsize_states {
    SHMMAPSZ_STATE_STARTMAP = 0,
    SHMMAPSZ_STATE_ENDMAP = 1,
    SHMMAPSZ_STATE_MAPNAME = 2,
    SHMMAPSZ_STATE_VERSION = 3,
    SHMMAPSZ_STATE_GENERATIONNUM = 4,
    SHMMAPSZ_STATE_TIMESTAMP = 5,
    SHMMAPSZ_STATE_TOTALFSELEMS = 6,
    SHMMAPSZ_STATE_TOTALACES = 7,
    SHMMAPSZ_STATE_TOTALNAMELEN = 8,
    SHMMAPSZ_STATE_INVAL = 9,
} e_json_mapsize_states;

/* States of the data file loader. */
typedef enum json_permdata_states {
    PERMDATA_STATE_STCHILDARRAY = 0,
    PERMDATA_STATE_STCHILDMAP = 1,
    PERMDATA_STATE_STACLARRAY = 2,
    PERMDATA_STATE_STUSERMAP = 3,
    PERMDATA_STATE_ENDUSERMAP = 4,
    PERMDATA_STATE_STGROUPMAP = 5,
    PERMDATA_STATE_ENDGROUPMAP = 6,
    PERMDATA_STATE_STNUMUSERMAP = 7,
    PERMDATA_STATE_ENDNUMUSERMAP = 8,
    PERMDATA_STATE_STNUMGROUPMAP = 9,
    PERMDATA_STATE_ENDNUMGROUPMAP = 10,
    PERMDATA_STATE_STUSERACLMAP = 11,
    PERMDATA_STATE_ENDUSERACLMAP = 12,
    PERMDATA_STATE_STGROUPACLMAP = 13,
    PERMDATA_STATE_ENDGROUPACLMAP = 14,
    PERMDATA_STATE_STNUMCHILDRENMAP = 15,
    PERMDATA_STATE_ENDNUMCHILDRENMAP = 16,
    PERMDATA_STATE_CHILDREN = 17,
    PERMDATA_STATE_NUMCHILDREN = 18,
    PERMDATA_STATE_NUMUSERS = 19,
    PERMDATA_STATE_NUMGROUPS = 20,
    PERMDATA_STATE_NAME = 21,
    PERMDATA_STATE_USERS = 22,
    PERMDATA_STATE_ACL = 23,
    PERMDATA_STATE_USERID = 24,
    PERMDATA_STATE_GROUPS = 25,
    PERMDATA_STATE_GROUPID = 26,
    PERMDATA_STATE_INVAL = 27,
} e_json_permdata_states;

/* A row of a key table: the state a key leads to. */
typedef struct json_mapszstate_arr {
    uint32_t state;
    const char *name;
} json_mapszstate_arr_t;

/* Sizing. JSON mode (both paths): *msum receives a new build context filled
 * from the size file. Map-file mode (both null): *msum must hold a zeroed
 * context whose memsize is set to the map file's size. */
ORVANE_API e_membe_shm_err get_permbe_shmsize(const char *perm_size_file, const char *perm_file_data,
                                              memsummary_t **msum) ORVANE_NOEXCEPT;
ORVANE_API e_membe_shm_err init_mem_summary(memsummary_t **msum) ORVANE_NOEXCEPT;
ORVANE_API e_membe_shm_err estimate_shmbe_size(memsummary_t *msum) ORVANE_NOEXCEPT;
ORVANE_API e_membe_shm_err init_shmbe(memsummary_t *sum) ORVANE_NOEXCEPT;
/* Frees a build context made by get_permbe_shmsize or init_mem_summary (not
 * its image). */
ORVANE_API void free_mem_summary(memsummary_t *msum) ORVANE_NOEXCEPT;

/* Building, persisting and reloading. */
ORVANE_API char *get_permbe_map_location(void) ORVANE_NOEXCEPT;
ORVANE_API e_membe_shm_err init_permbe_shm(memsummary_t *perm_be_shm) ORVANE_NOEXCEPT;
ORVANE_API e_membe_shm_err process_permmap(memsummary_t *msum) ORVANE_NOEXCEPT;
ORVANE_API e_membe_shm_err persist_perm_map(const char *perm_map_file, const orvane_be_header_t *buf,
                                            unsigned int size) ORVANE_NOEXCEPT;
ORVANE_API e_membe_shm_err readperms_from_map(const char *perm_map_file, orvane_be_header_t *buf,
                                              unsigned int size) ORVANE_NOEXCEPT;

/* Diagnostic walks to the system log. */
ORVANE_API void walk_tree(const orvane_be_header_t *beheader, const fs_elem_t *parent, int level) ORVANE_NOEXCEPT;
ORVANE_API void print_tree(const orvane_be_header_t *beheader) ORVANE_NOEXCEPT;

ORVANE_EXTERN_C_END

#endif /* ORVANE_PERMMAP_LOAD_H */
