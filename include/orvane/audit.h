/*
 * The per-process audit buffer: AuditEvent frames collected in process
 * memory and written as audit files into the auditing directory, by fill
 * threshold, by flush interval (at a write, and on the worker's timer
 * without one), at a connect while frames are held, and at disconnect.
 */
#ifndef ORVANE_AUDIT_H
#define ORVANE_AUDIT_H

#include <stdint.h>

#include "orvane/events.h"
#include "orvane/export.h"

ORVANE_EXTERN_C_BEGIN

#define TMP_AUDIT_FNAME "/adtempXXXXXX"

struct AuditEvent;

ORVANE_API void init_audit_buffer(void) ORVANE_NOEXCEPT;
ORVANE_API int send_audit_vfs_event(struct AuditEvent *event, uint32_t uid) ORVANE_NOEXCEPT;
ORVANE_API int write_to_audit_buffer(const staging_data_t *frame) ORVANE_NOEXCEPT;
ORVANE_API int flush_audit_buffer(void) ORVANE_NOEXCEPT;
/* Writes the held frames as an audit file once the flush interval has passed
 * since the last flush, without waiting for the next event; returns the
 * seconds until it should be called again (at least 1). */
ORVANE_API int flush_audit_buffer_when_due(void) ORVANE_NOEXCEPT;

ORVANE_EXTERN_C_END

#endif /* ORVANE_AUDIT_H */
