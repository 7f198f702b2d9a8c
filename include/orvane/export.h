/*
 * Linkage of the C interface.
 *
 * Every function that the VFS module binds by name, and every function the
 * tools and tests call across the library boundary, is declared between
 * ORVANE_EXTERN_C_BEGIN and ORVANE_EXTERN_C_END and marked ORVANE_API. The
 * library is built with hidden visibility, so ORVANE_API is what makes a
 * symbol part of liborvanevfs.so's interface. Exported functions never let
 * an exception escape: C++ callers see them as noexcept.
 */
#ifndef ORVANE_EXPORT_H
#define ORVANE_EXPORT_H

#ifdef __cplusplus
#define ORVANE_EXTERN_C_BEGIN extern "C" {
#define ORVANE_EXTERN_C_END }
#define ORVANE_NOEXCEPT noexcept
#define ORVANE_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define ORVANE_EXTERN_C_BEGIN
#define ORVANE_EXTERN_C_END
#define ORVANE_NOEXCEPT
#define ORVANE_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#define ORVANE_API __attribute__((visibility("default")))

#endif /* ORVANE_EXPORT_H */
