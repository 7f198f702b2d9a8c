/*
 * Messages of the sweeper's messenger socket. A local client (root only)
 * connects, writes one load message naming a size file and a data file, and
 * closes; loaders report back with a load-done message. Fields are 32-bit
 * unsigned in the machine's byte order.
 */
#ifndef ORVANE_MESSENGER_H
#define ORVANE_MESSENGER_H

#include <stddef.h>
#include <stdint.h>

#include "orvane/export.h"

ORVANE_EXTERN_C_BEGIN

#define ORVANE_MAX_SWEEPER_MESSAGE_SIZE 1024

enum {
    MSG_CMD_LOAD = 1,
    MSG_CMD_LOAD_DONE = 2,
    MSG_CMD_COMMIT = 3,
};

/* Flags in the high bits of a command. A load never replaces a map of a
 * newer generation than the one in force unless an operator forces it
 * (MSG_LOAD_FORCE, also on a commit). A load with MSG_LOAD_PREPARE builds
 * the map beside the one in force and persists it beside the map file
 * without a switch: a commit message naming its generation puts it in
 * force, which is one switch of the map slots. */
#define MSG_CMD_MASK 0xffu
#define MSG_LOAD_FORCE 0x100u
#define MSG_LOAD_PREPARE 0x200u

typedef struct sweeper_msg_s {
    uint32_t command;
    uint32_t size; /* whole message, header included */
    uint32_t format_path_size;
    uint32_t input_path_size;
    char paths[]; /* the format path, then the input path, no terminators */
} sweeper_msg_t;

/* A commit: MSG_CMD_COMMIT (maybe with MSG_LOAD_FORCE), its size 12 and the
 * generation of the prepared map it puts in force. */
typedef struct sweeper_commit_msg_s {
    uint32_t command;
    uint32_t size;
    uint32_t generation;
} sweeper_commit_msg_t;

#define ORVANE_LOAD_MSG_HEADER_SIZE 16u
#define ORVANE_LOAD_DONE_MSG_SIZE 8u
#define ORVANE_COMMIT_MSG_SIZE 12u

ORVANE_STATIC_ASSERT(offsetof(sweeper_msg_t, size) == 4, "size at 4");
ORVANE_STATIC_ASSERT(offsetof(sweeper_msg_t, format_path_size) == 8, "format_path_size at 8");
ORVANE_STATIC_ASSERT(offsetof(sweeper_msg_t, input_path_size) == 12, "input_path_size at 12");
ORVANE_STATIC_ASSERT(offsetof(sweeper_msg_t, paths) == ORVANE_LOAD_MSG_HEADER_SIZE, "paths at 16");

ORVANE_EXTERN_C_END

#endif /* ORVANE_MESSENGER_H */
