/*
 * Small helpers shared by every C component: the bracketed switch to root
 * and back, a write that insists on writing everything, two path text
 * helpers, and the case-insensitive name comparison that defers non-ASCII
 * names to Samba's own multibyte comparison.
 */
#ifndef ORVANE_UTILS_H
#define ORVANE_UTILS_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "orvane/export.h"

ORVANE_EXTERN_C_BEGIN

/* The ids saved before a switch to root. Heap-allocated; whoever obtains it
 * frees it after switching back. */
typedef struct ov_permctx_s {
    uint32_t real_uid;
    uint32_t effective_uid;
    uint32_t saved_uid;
    uint32_t real_gid;
    uint32_t effective_gid;
    uint32_t saved_gid;
} ov_perm_ctx_t;

ORVANE_API int orvane_become_root(ov_perm_ctx_t **ctx) ORVANE_NOEXCEPT;
ORVANE_API int orvane_unbecome_root(ov_perm_ctx_t *ctx) ORVANE_NOEXCEPT;
ORVANE_API ov_perm_ctx_t *orvane_vfs_become_root(void) ORVANE_NOEXCEPT;
ORVANE_API int orvane_vfs_unbecome_root(ov_perm_ctx_t *ctx) ORVANE_NOEXCEPT;
/* The calling thread's user ids as its caller knows them (Samba keeps its
 * worker's), for the library calls made until orvane_vfs_forget_ids: those
 * calls then do not ask the kernel for them. Every assume is paired with a
 * forget on the same thread, and no identity change may happen between them
 * other than the library's own. While a switch to root that the library
 * handed to its caller is still out, the ids given are not used. */
ORVANE_API void orvane_vfs_assume_ids(uid_t real, uid_t effective, uid_t saved) ORVANE_NOEXCEPT;
ORVANE_API void orvane_vfs_forget_ids(void) ORVANE_NOEXCEPT;

ORVANE_API ssize_t write_all(int fd, const void *buf, size_t len) ORVANE_NOEXCEPT;

ORVANE_API char *normalize_path(const char *path) ORVANE_NOEXCEPT;
ORVANE_API char *parent_dir_from_path(const char *path) ORVANE_NOEXCEPT;

/* 0 when equal ignoring ASCII case over at most n bytes, -1 or 1 by order,
 * and 2 when both texts hold a non-ASCII byte at the first position that
 * decides: the caller then asks strncasecmp_m_wrapper. */
ORVANE_API int orvane_strncasecmp(const char *s1, const char *s2, int n) ORVANE_NOEXCEPT;
ORVANE_API int strcasecmp_m_wrapper(const char *s1, const char *s2) ORVANE_NOEXCEPT;
ORVANE_API int strncasecmp_m_wrapper(const char *s1, const char *s2, size_t n) ORVANE_NOEXCEPT;

ORVANE_EXTERN_C_END

#endif /* ORVANE_UTILS_H */
