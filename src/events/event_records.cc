// Stamping, filtering and framing event messages.
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "audit_event.pb-c.h"
#include "common/log.h"
#include "identity/thread_ids.h"
#include "events/event_records.h"
#include "orvane/events.h"
#include "vfs_event.pb-c.h"

namespace orvane::events {
namespace {

uid_t g_reserved_uid = 0;

// The reserved uid starts as 0, so until set_reserved_uid runs this matches root alone.
bool from_root_or_reserved(uint32_t uid) { return uid == 0 || uid == g_reserved_uid; }

// Packs a message behind a new frame; null when memory runs out.
template <typename Message, typename SizeFn, typename PackFn>
staging_data_t* frame_message(const Message* message, SizeFn packed_size, PackFn pack, const char* what)
{
    const size_t size = packed_size(message);
    // Sizes above INT32_MAX are turned away before the narrowing cast. A message that packs to 0
    // bytes also ends up null, since alloc_staging_data refuses payloads below 1.
    staging_data_t* frame = size <= INT32_MAX ? alloc_staging_data(static_cast<int>(size)) : nullptr;
    if (frame == nullptr) {
        OV_ERROR("could not allocate %s staging data. errno = %d(%s)", what, errno, std::strerror(errno));
        return nullptr;
    }
    pack(message, frame->buffer);
    // Replaces the size set by alloc_staging_data, which counts the frame header, with the payload
    // alone. write_to_audit_buffer adds ORVANE_FRAME_HEADER_SIZE itself: for a 100-byte payload it
    // copies the header plus 100 bytes, and would count the header twice if this line were gone.
    frame->size = static_cast<uint32_t>(size);
    return frame;
}

}  // namespace

uid_t reserved_uid() { return g_reserved_uid; }
void set_reserved_uid(uid_t uid) { g_reserved_uid = uid; }

}  // namespace orvane::events

using namespace orvane::events;

extern "C" {

// Stamps the event in place and dereferences it unchecked, so it must not be null. Stamp before
// calling create_staging_data_buf, whose filter reads the uid set here.
ORVANE_API int pop_vfs_event(VFSEvent* event) noexcept
{
    timeval now{};
    gettimeofday(&now, nullptr);
    event->client_pid = getpid();
    event->uid = orvane::thread_ids::effective_uid();
    event->time_sec = static_cast<int32_t>(now.tv_sec);
    event->time_usec = static_cast<int32_t>(now.tv_usec);
    OV_TRACE("%s: Time stamp=%lu(secs) %lu(msecs) uid=%d path=%s", __func__, static_cast<unsigned long>(now.tv_sec),
             static_cast<unsigned long>(now.tv_usec), static_cast<int>(event->uid),
             event->path != nullptr ? event->path : "");
    return 0;
}

// Sets the seconds only. The uid stays as the caller left it; send_audit_vfs_event fills it from
// its own argument.
ORVANE_API int pop_audit_event(AuditEvent* event) noexcept
{
    timeval now{};
    gettimeofday(&now, nullptr);
    event->time_sec = static_cast<int32_t>(now.tv_sec);
    OV_TRACE("%s: Time stamp=%lu(secs) uid=%d path=%s", __func__, static_cast<unsigned long>(now.tv_sec),
             static_cast<int>(event->uid), event->path != nullptr ? event->path : "");
    return 0;
}

// The caller owns the zeroed frame and releases it with free, as send_audit_vfs_event does.
ORVANE_API staging_data_t* alloc_staging_data(int payload_size) noexcept
{
    if (payload_size < 1)
        return nullptr;
    auto* frame = static_cast<staging_data_t*>(std::calloc(1, sizeof(staging_data_t) + static_cast<size_t>(payload_size)));
    if (frame == nullptr)
        return nullptr;
    frame->sig = ORVANE_FRAME_SIGNATURE;
    frame->size = static_cast<uint32_t>(payload_size) + ORVANE_FRAME_HEADER_SIZE;
    return frame;
}

ORVANE_API staging_data_t* create_staging_data_buf(VFSEvent* event) noexcept
{
    if (event == nullptr) {
        OV_ERROR("vfsevent is null");
        return nullptr;
    }
    // A filtered event returns null just as a failed allocation does, so callers cannot tell the
    // two apart by the result.
    if (from_root_or_reserved(event->uid)) {
        OV_LOG(5, "Ignoring reserved user events [%s] pid %d", event->path != nullptr ? event->path : "",
               static_cast<int>(getpid()));
        return nullptr;
    }
    staging_data_t* frame = frame_message(event, vfsevent__get_packed_size, vfsevent__pack, "event");
    if (frame != nullptr)
        OV_TRACE("event %d [%s]", static_cast<int>(frame->size), event->path != nullptr ? event->path : "");
    return frame;
}

ORVANE_API staging_data_t* create_audit_data_buf(AuditEvent* event) noexcept
{
    if (event == nullptr) {
        OV_ERROR("vfsevent is null");
        return nullptr;
    }
    // The uid must already be final here: one left at 0 counts as root and the event is discarded.
    // send_audit_vfs_event then returns -1 without touching the audit buffer.
    if (from_root_or_reserved(event->uid)) {
        OV_LOG(5, "Ignoring reserved user events [%s] pid %d", event->path != nullptr ? event->path : "",
               static_cast<int>(getpid()));
        return nullptr;
    }
    staging_data_t* frame = frame_message(event, audit_event__get_packed_size, audit_event__pack, "audit");
    if (frame != nullptr)
        OV_TRACE("audit %d [%s]", static_cast<int>(frame->size), event->path != nullptr ? event->path : "");
    return frame;
}

}  // extern "C"
