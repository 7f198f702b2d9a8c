/*
 * The group map: which groups each user belongs to, and the group ids of the
 * reserved (privileged) group names.
 *
 * A program outside the system publishes the map as one flat binary file,
 * read in place through a read-only shared mapping. All integers are
 * unsigned 32-bit in native byte order; every offset counts bytes from the
 * start of the file:
 *
 *   mapheader at 0 -> reserved table: rnum x ritem at roffs
 *                  -> user table:     unum x uitem at uoffs
 *   ritem.noffs, uitem.noffs -> zero-terminated name text
 *   uitem.goffs              -> glen consecutive group ids
 *
 * A well-formed file is at least 8192 bytes, a whole multiple of 4096 bytes,
 * and ends with a 0 byte. Names match ignoring ASCII case only; the first
 * matching entry wins.
 *
 * The tables and lists may start at any byte, so the structures below
 * describe the layout but are never read in place: the readers copy each
 * header, entry and group id out of the mapping.
 */
#ifndef ORVANE_GROUPMAP_H
#define ORVANE_GROUPMAP_H

#include <stddef.h>
#include <stdint.h>

#include "orvane/export.h"

ORVANE_EXTERN_C_BEGIN

/* The two reserved group names the system asks for. */
#define ORVANE_ADMINS_GROUP "orvane-admins"
#define ORVANE_POWERUSERS_GROUP "orvane-powerusers"

/* File-level size rules. */
#define ORVANE_GROUPMAP_MIN_SIZE 8192u
#define ORVANE_GROUPMAP_SIZE_UNIT 4096u

typedef struct mapheader {
    uint32_t roffs; /* offset of the reserved-group table */
    uint32_t rnum;  /* entries in the reserved-group table */
    uint32_t uoffs; /* offset of the user table */
    uint32_t unum;  /* entries in the user table */
} mapheader_t;

typedef struct ritem {
    uint32_t noffs; /* offset of the group name text */
    uint32_t gid;
} ritem_t;

typedef struct uitem {
    uint32_t noffs; /* offset of the user name text */
    uint32_t nlen;  /* length of the user name in bytes */
    uint32_t goffs; /* offset of the group list */
    uint32_t glen;  /* group ids in the group list */
} uitem_t;

#define ORVANE_GROUPMAP_LAYOUT(type, field, off) \
    ORVANE_STATIC_ASSERT(offsetof(type, field) == (off), #type "." #field " must lie at " #off)

ORVANE_GROUPMAP_LAYOUT(mapheader_t, roffs, 0);
ORVANE_GROUPMAP_LAYOUT(mapheader_t, rnum, 4);
ORVANE_GROUPMAP_LAYOUT(mapheader_t, uoffs, 8);
ORVANE_GROUPMAP_LAYOUT(mapheader_t, unum, 12);
ORVANE_STATIC_ASSERT(sizeof(mapheader_t) == 16, "mapheader is 16 bytes");
ORVANE_GROUPMAP_LAYOUT(ritem_t, noffs, 0);
ORVANE_GROUPMAP_LAYOUT(ritem_t, gid, 4);
ORVANE_STATIC_ASSERT(sizeof(ritem_t) == 8, "ritem is 8 bytes");
ORVANE_GROUPMAP_LAYOUT(uitem_t, noffs, 0);
ORVANE_GROUPMAP_LAYOUT(uitem_t, nlen, 4);
ORVANE_GROUPMAP_LAYOUT(uitem_t, goffs, 8);
ORVANE_GROUPMAP_LAYOUT(uitem_t, glen, 12);
ORVANE_STATIC_ASSERT(sizeof(uitem_t) == 16, "uitem is 16 bytes");

#undef ORVANE_GROUPMAP_LAYOUT

/*
 * Maps the whole file read-only and shared and stores its size (cut to 32
 * bits) in *mapsize. Null when the file is missing (silently), too short, not
 * a multiple of 4096 bytes, or cannot be opened or mapped.
 */
ORVANE_API void *orvane_mapfile(const char *path, uint32_t *mapsize) ORVANE_NOEXCEPT;
ORVANE_API void orvane_unmap(void *map, uint32_t size) ORVANE_NOEXCEPT;

/* The gid of a reserved group, or 0 when there is none or the map is unusable. */
ORVANE_API uint32_t orvane_reserved_gid(const void *map, uint32_t mapsize, const char *groupname) ORVANE_NOEXCEPT;

/*
 * A malloc'd copy of the user's group ids (the caller frees it) with their
 * count in *grouplen; null with *grouplen 0 when the user is not found or the
 * map is unusable. A user with no groups gets a non-null empty array.
 */
ORVANE_API uint32_t *orvane_getgrouplist(const void *map, uint32_t mapsize, const char *username,
                                         uint32_t *grouplen) ORVANE_NOEXCEPT;

/* Every diagnostic of the group map readers goes through this: standard error. */
ORVANE_API __attribute__((format(printf, 1, 2))) void debug_printf(const char *fmt, ...) ORVANE_NOEXCEPT;

ORVANE_EXTERN_C_END

#endif /* ORVANE_GROUPMAP_H */
