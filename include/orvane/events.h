/*
 * Event records and the shared staging buffer.
 *
 * A change event (VFSEvent) or an audit event (AuditEvent) travels as one
 * packed protocol-buffers message behind an 8-byte frame header; buffers,
 * dump files and audit files are plain concatenations of frames. Change
 * events of every Samba process collect in one shared-memory staging buffer,
 * guarded by one semaphore, which is flushed into dump files.
 */
#ifndef ORVANE_EVENTS_H
#define ORVANE_EVENTS_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "orvane/export.h"

ORVANE_EXTERN_C_BEGIN

#define ORVANE_FRAME_SIGNATURE 0x04012010u
#define ORVANE_FRAME_HEADER_SIZE 8u
#define ORVANE_STAGING_PROJECT_ID 1234
#define ORVANE_STAGING_SEM_PROJECT_ID 2345
/* The daemon's notice board for the Samba workers (its own segment). */
#define ORVANE_NOTICES_PROJECT_ID 4567
#define ORVANE_STAGING_HEADER_SIZE 16u
#define ORVANE_RESERVED_USER "orvane_smb_admin_reserved"

/* One framed message. */
typedef struct __attribute__((packed)) staging_data_s {
    uint32_t size; /* bytes of the packed message that follows */
    uint32_t sig;  /* ORVANE_FRAME_SIGNATURE */
    uint8_t buffer[];
} staging_data_t;

ORVANE_STATIC_ASSERT(offsetof(staging_data_t, size) == 0, "frame size at 0");
ORVANE_STATIC_ASSERT(offsetof(staging_data_t, sig) == 4, "frame signature at 4");
ORVANE_STATIC_ASSERT(offsetof(staging_data_t, buffer) == 8, "frame payload at 8");
ORVANE_STATIC_ASSERT(sizeof(staging_data_t) == ORVANE_FRAME_HEADER_SIZE, "frame header is 8 bytes");

/* The staging buffer segment. */
typedef struct staging_buffer_s {
    uint32_t num_records;
    uint32_t next_offset; /* from the start of the segment; 16 when empty */
    uint64_t last_flush_time;
    uint8_t data[];
} staging_buffer_t;

ORVANE_STATIC_ASSERT(offsetof(staging_buffer_t, num_records) == 0, "num_records at 0");
ORVANE_STATIC_ASSERT(offsetof(staging_buffer_t, next_offset) == 4, "next_offset at 4");
ORVANE_STATIC_ASSERT(offsetof(staging_buffer_t, last_flush_time) == 8, "last_flush_time at 8");
ORVANE_STATIC_ASSERT(offsetof(staging_buffer_t, data) == 16, "data at 16");

struct VFSEvent;
struct AuditEvent;

/* Event records. */
ORVANE_API int pop_vfs_event(struct VFSEvent *event) ORVANE_NOEXCEPT;
ORVANE_API int pop_audit_event(struct AuditEvent *event) ORVANE_NOEXCEPT;
ORVANE_API staging_data_t *alloc_staging_data(int payload_size) ORVANE_NOEXCEPT;
ORVANE_API staging_data_t *create_staging_data_buf(struct VFSEvent *event) ORVANE_NOEXCEPT;
ORVANE_API staging_data_t *create_audit_data_buf(struct AuditEvent *event) ORVANE_NOEXCEPT;

/* The staging buffer: daemon side. */
ORVANE_API int create_staging_buffer(void) ORVANE_NOEXCEPT;
ORVANE_API int create_eventstore_staging_semaphore(void) ORVANE_NOEXCEPT;
ORVANE_API int remove_staging_buffers(void) ORVANE_NOEXCEPT;
ORVANE_API int destroy_eventstore_staging_buffer_semaphore(void) ORVANE_NOEXCEPT;

/* The staging buffer: any process. */
ORVANE_API int send_modify_vfs_event(struct VFSEvent *event) ORVANE_NOEXCEPT;
ORVANE_API int write_to_staging_buffer(const staging_data_t *frame) ORVANE_NOEXCEPT;
ORVANE_API int flush_staging_buffer(void) ORVANE_NOEXCEPT;
ORVANE_API staging_buffer_t *get_eventstore_staging_buffer(void) ORVANE_NOEXCEPT;
ORVANE_API void put_eventstore_staging_buffer(staging_buffer_t *buffer) ORVANE_NOEXCEPT;
ORVANE_API int initialize_staging_buffer(void) ORVANE_NOEXCEPT;
ORVANE_API int wait_eventstore_semaphore(void) ORVANE_NOEXCEPT;
ORVANE_API int post_eventstore_semaphore(void) ORVANE_NOEXCEPT;
ORVANE_API char *get_dumpfname(const char *dir) ORVANE_NOEXCEPT;
ORVANE_API void rand_string(char *buf, size_t size) ORVANE_NOEXCEPT;
ORVANE_API void mark_event_db_as_rescan_needed(const char *reason) ORVANE_NOEXCEPT;

ORVANE_EXTERN_C_END

#endif /* ORVANE_EVENTS_H */
