/*
 * The shared configuration block: an array of typed parameter records that
 * the sweeper daemon fills from its INI file and publishes in System V shared
 * memory. Every program of the system reads the same layout.
 */
#ifndef ORVANE_CONFIG_BLOCK_H
#define ORVANE_CONFIG_BLOCK_H

#include <stddef.h>
#include <stdint.h>

#include "orvane/export.h"

ORVANE_EXTERN_C_BEGIN

#define ORVANE_CONFIG_PROJECT_ID 3456
#define ORVANE_PARAM_STRLEN 1024

typedef enum e_param_val_type {
    PARAM_VAL_TYPE_UNDEF = 0,
    PARAM_VAL_TYPE_INT = 1,
    PARAM_VAL_TYPE_STRING = 2,
    PARAM_VAL_TYPE_BOOLEAN = 3,
} e_param_val_type_t;

typedef enum e_orvane_global_index {
    PARAM_MIN_INDEX = 0,
    PARAM_DEFAULT_USER_ID = 0,
    PARAM_DEFAULT_GROUP_ID = 1,
    PARAM_REGEX_FILE_NAME = 2,
    PARAM_DISABLE_SWEEPER_FLUSH = 3,
    PARAM_STAGING_BUFFER_SIZE = 4,
    PARAM_FLUSH_PERIOD = 5,
    PARAM_STAGING_DIR = 6,
    PARAM_FLUSH_FILL_THRESHOLD = 7,
    PARAM_SOCKET_BACKLOG = 8,
    PARAM_SOCKET_MESSAGE_SIZE = 9,
    PARAM_SOCKET_PATH = 10,
    PARAM_PERMISSION_MAP_PATH = 11,
    PARAM_MESSENGER_LOCKFILE_PATH = 12,
    PARAM_CHECK_REGEX_UNLINK = 13,
    PARAM_DEBUG_LEVEL = 14,
    PARAM_ENABLE_FORBIDDEN_RMDIR = 15,
    PARAM_AUDITING_DIR = 16,
    PARAM_AUDITING_BUFFER_SIZE = 17,
    PARAM_AUDITING_FLUSH_INTERVAL = 18,
    PARAM_MAX_INDEX = 19,
} e_orvane_global_index;

typedef struct global_param_s {
    uint32_t type; /* e_param_val_type_t */
    uint32_t padding;
    const char *varname; /* valid only in the process that created the block */
    union {
        int32_t intval;
        char strval[ORVANE_PARAM_STRLEN];
    } value;
} global_param_t;

#define ORVANE_CONFIG_BLOCK_SIZE (PARAM_MAX_INDEX * sizeof(global_param_t))

ORVANE_STATIC_ASSERT(offsetof(global_param_t, type) == 0, "type at 0");
ORVANE_STATIC_ASSERT(offsetof(global_param_t, varname) == 8, "varname at 8");
ORVANE_STATIC_ASSERT(offsetof(global_param_t, value) == 16, "value at 16");
ORVANE_STATIC_ASSERT(sizeof(global_param_t) == 1040, "a parameter record is 1040 bytes");
ORVANE_STATIC_ASSERT(ORVANE_CONFIG_BLOCK_SIZE == 19760, "the configuration block is 19760 bytes");

ORVANE_EXTERN_C_END

#endif /* ORVANE_CONFIG_BLOCK_H */
