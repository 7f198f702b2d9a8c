/*
 * The library's configuration and its file patterns.
 *
 * Inside a Samba worker the library works from a private copy of the
 * configuration block, taken once when the module loads; every log statement
 * of the library tests that copy's debug level. The optional pattern file
 * named by the configuration lists POSIX extended regular expressions (one a
 * line, matched case-insensitively anywhere in a name) of files that may be
 * deleted. The regular-expression and full-path helpers are shared with the
 * operation hooks.
 */
#ifndef ORVANE_LIB_CONFIG_H
#define ORVANE_LIB_CONFIG_H

#include <regex.h>

#include "orvane/export.h"

ORVANE_EXTERN_C_BEGIN

#define ORVANE_MAX_PATTERNS 256

typedef enum e_regex_matchres {
    REGEX_ERROR = -1,
    REGEX_FALSE = 0,
    REGEX_TRUE = 1,
} e_regex_matchres_t;

/* One pattern of the store: its text and its compiled expression, both owned
 * by the store. */
typedef struct regex_list_elem {
    char *pattern;
    regex_t *compiled_pattern;
} regex_list_elem_t;

typedef struct pattern_buf_s {
    int num_elems;
    regex_list_elem_t elems[ORVANE_MAX_PATTERNS];
} pattern_buf_t;

/* Copies the configuration block into the process's private copy (creating
 * an empty block when the daemon has not published one) and makes it the
 * process's parameters. 0 on success, -1 otherwise. */
ORVANE_API int read_orvane_config(void) ORVANE_NOEXCEPT;

/* Refills the pattern store from the file the configuration names: at most
 * 256 patterns, lines that do not compile are dropped. 0 after reading the
 * file, -1 when there is none to read (the store is then empty). */
ORVANE_API int read_and_compile_patterns(void) ORVANE_NOEXCEPT;

/* 1 when a stored pattern matches fname, else 0. */
ORVANE_API int is_deletable_file(const char *fname) ORVANE_NOEXCEPT;

/* Compiles pattern for this call only and matches it against strng. */
ORVANE_API e_regex_matchres_t match_regex_string(const char *pattern, const char *strng) ORVANE_NOEXCEPT;

/* Compiles pattern into *reg_buf, allocating the expression when *reg_buf is
 * null (the caller then releases it with regfree and free). REGEX_TRUE on
 * success; REGEX_ERROR when the pattern does not compile, in which case an
 * expression allocated by this call has been freed and *reg_buf is null
 * again. */
ORVANE_API e_regex_matchres_t get_regex_matchbuf(const char *pattern, regex_t **reg_buf) ORVANE_NOEXCEPT;

/* Matches a compiled expression against strng. */
ORVANE_API e_regex_matchres_t match_string_with_regex_buf(const char *strng, regex_t *regbuf) ORVANE_NOEXCEPT;

/* folder + "/" + path in a new text that the caller frees; null when an
 * argument is null or memory runs out. */
ORVANE_API char *get_full_path(const char *folder, const char *path) ORVANE_NOEXCEPT;

ORVANE_EXTERN_C_END

#endif /* ORVANE_LIB_CONFIG_H */
