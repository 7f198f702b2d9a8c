/*
 * The permission log: one comma-separated line per outcome of a permission
 * map load, appended to a plain text file that administrators read.
 *
 *   seconds,ctime text,severity,text,message index
 */
#ifndef ORVANE_PERM_LOG_H
#define ORVANE_PERM_LOG_H

#include <stddef.h>
#include <stdio.h>

#include "orvane/export.h"

ORVANE_EXTERN_C_BEGIN

typedef enum sweeper_logmsg_sev {
    SWEEPER_LOGSEV_OK = 0,
    SWEEPER_LOGSEV_INFO = 1,
    SWEEPER_LOGSEV_WARN = 2,
    SWEEPER_LOGSEV_ERR = 3,
    SWEEPER_LOGSEV_CRIT = 4,
    SWEEPER_LOGSEV_FATAL = 5,
} e_sweeper_logmsg_sev_t;

typedef enum log_msg_indx {
    PERMISSION_MAP_SUCCESS = 0,
    MISSING_JSON_FILES = 1,
    CORRUPTED_PERMISSION_MAP = 2,
    OUT_OF_MEMORY = 3,
    CONFIG_FILE_ERROR = 4,
    CANNOT_READ_JSON_FILE = 5,
    CANNOT_UNLINK_JSON_FILES = 6,
    OLDER_GENERATION = 7,
} log_msg_indx;

typedef struct sweeper_log {
    FILE *fp;
} sweeper_log_t;

/* Appends one record to the permission log; failures go to the system log. */
ORVANE_API void log_perm_error(const char *text, log_msg_indx index, e_sweeper_logmsg_sev_t severity) ORVANE_NOEXCEPT;

ORVANE_API sweeper_log_t *open_sweeper_log(const char *fname) ORVANE_NOEXCEPT;
/* Closes the stream; the caller frees the handle. */
ORVANE_API void close_sweeper_log(sweeper_log_t *log) ORVANE_NOEXCEPT;
/* Formats a record into *buf, (re)allocated to fit; *len receives the buffer's size. */
ORVANE_API int create_sweeperlog_msg(e_sweeper_logmsg_sev_t severity, const char *text, log_msg_indx index,
                                     char **buf, size_t *len) ORVANE_NOEXCEPT;
ORVANE_API int write_sweeper_log(sweeper_log_t *log, size_t len, const char *msg) ORVANE_NOEXCEPT;

ORVANE_EXTERN_C_END

#endif /* ORVANE_PERM_LOG_H */
