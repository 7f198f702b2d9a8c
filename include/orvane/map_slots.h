/*
 * The two shared-memory map slots and the map semaphore set through which
 * the daemon publishes permission maps to every Samba process.
 *
 * Member 0 of the semaphore set is the index of the current slot, member 1
 * says whether a map was ever published since the set was last reset. A new
 * map is built in the other slot and becomes current by one semaphore
 * operation; the old segment is marked for removal and disappears when its
 * last reader detaches it.
 */
#ifndef ORVANE_MAP_SLOTS_H
#define ORVANE_MAP_SLOTS_H

#include <stdint.h>
#include <sys/types.h>

#include "orvane/export.h"

ORVANE_EXTERN_C_BEGIN

#define ORVANE_MAP_SEM_PROJECT_ID 7065

/* Writer side (the daemon). */
ORVANE_API int create_perm_map_semaphore(void) ORVANE_NOEXCEPT;
ORVANE_API int get_current_perm_table_index_for_fill(void) ORVANE_NOEXCEPT;
ORVANE_API key_t get_next_perm_table_key(int current) ORVANE_NOEXCEPT;
ORVANE_API void *create_perm_map_shm(key_t key, unsigned int size, int *shmid) ORVANE_NOEXCEPT;
ORVANE_API int swap_maps(int current) ORVANE_NOEXCEPT;
ORVANE_API int map_initialized(int set) ORVANE_NOEXCEPT;
ORVANE_API void destroy_perm_map(void) ORVANE_NOEXCEPT;

/* Reader side (the library). */
ORVANE_API int init_perm_map_semaphore(void) ORVANE_NOEXCEPT;
ORVANE_API int get_current_perm_table_index(void) ORVANE_NOEXCEPT;
ORVANE_API void *get_perm_map_addr(void) ORVANE_NOEXCEPT;
ORVANE_API void put_perm_map_addr(void *addr) ORVANE_NOEXCEPT;

ORVANE_EXTERN_C_END

#endif /* ORVANE_MAP_SLOTS_H */
