// The audit buffer: file-access events of one Samba process, collected in
// its own memory (no other process touches it, so no lock) and written as
// audit files into the auditing directory, where the audit forwarder picks
// them up.
//
// An audit file appears only by the rename of a complete temporary file, and
// the buffer is emptied only once its frames are under their final name: a
// flush that fails anywhere keeps the frames for the next attempt. A frame
// that cannot be stored even then is dropped with an error line, never
// silently.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "audit_event.pb-c.h"
#include "common/log.h"
#include "common/rename_noreplace.h"
#include "identity/root.h"
#include "events/config_block.h"
#include "orvane/audit.h"
#include "orvane/events.h"
#include "orvane/orvane_utils.h"

namespace orvane::events {
namespace {

constexpr uint64_t kNoThreshold = UINT64_MAX;

// The process's buffer, null until the first connect of an audited share;
// g_audit_size is the size it was allocated with.
staging_buffer_t* global_read_audit_buffer = nullptr;
uint64_t g_audit_size = 0;

uint64_t configured_size()
{
    const int32_t size = config::int_param(PARAM_AUDITING_BUFFER_SIZE);
    return size > 0 ? static_cast<uint64_t>(size) : 0;
}

// The fill at which a write flushes first: half the buffer for percentages
// above 99, none for a negative one (an absent key).
uint64_t flush_threshold(uint64_t size)
{
    const int64_t pct = config::int_param(PARAM_FLUSH_FILL_THRESHOLD);
    if (pct < 0)
        return kNoThreshold;
    return pct <= 99 ? size * static_cast<uint64_t>(pct) / 100 : size / 2;
}

void reset(staging_buffer_t* buffer)
{
    buffer->num_records = 0;
    buffer->next_offset = ORVANE_STAGING_HEADER_SIZE;
    buffer->last_flush_time = static_cast<uint64_t>(time(nullptr));
}

bool is_directory(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Writes the frames into a new audit file; the buffer is left as it is.
int write_audit_file(const staging_buffer_t* buffer)
{
    Root root;
    if (!root)
        return -1;
    const std::string dir{config::str_param(PARAM_AUDITING_DIR)};
    if (dir.empty() || !is_directory(dir)) {
        OV_ERROR("missing auditing directory %s", dir.c_str());
        return -1;
    }
    std::string tmp = dir + TMP_AUDIT_FNAME;
    const int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        OV_ERROR("cannot openfile %s. errno = %d(%s)", tmp.c_str(), errno, std::strerror(errno));
        return -1;
    }
    auto discard_tmp = [&] {
        close(fd);
        unlink(tmp.c_str());
    };

    char* name = get_dumpfname(dir.c_str());
    if (name == nullptr) {
        discard_tmp();
        return -1;
    }
    const std::string audit_name = name;
    std::free(name);
    struct stat st {};
    if (lstat(audit_name.c_str(), &st) == 0) {
        OV_ERROR("dump file %s already exists.", audit_name.c_str());
        discard_tmp();
        return -1;
    }

    const size_t size = buffer->next_offset - ORVANE_STAGING_HEADER_SIZE;
    OV_LOG(3, "%s: writing to %s would rename to filename %s size %d ", __func__, tmp.c_str(), audit_name.c_str(),
           static_cast<int>(size));
    if (write_all(fd, buffer->data, size) != static_cast<ssize_t>(size)) {
        OV_LOG(10, "staging buffer could not finish write");
        discard_tmp();
        return -1;
    }
    if (close(fd) != 0) {
        OV_ERROR("cannot close %s. errno = %d(%s)", tmp.c_str(), errno, std::strerror(errno));
        unlink(tmp.c_str());
        return -1;
    }
    if (rename_noreplace(tmp.c_str(), audit_name.c_str()) != 0) {
        OV_ERROR("cannot rename %s to %s, errno = %d", tmp.c_str(), audit_name.c_str(), errno);
        unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

bool fits(const staging_buffer_t* buffer, uint64_t frame_bytes)
{
    return uint64_t{buffer->next_offset} + frame_bytes <= g_audit_size;
}

}  // namespace
}  // namespace orvane::events

using namespace orvane;
using namespace orvane::events;

extern "C" {

ORVANE_API void init_audit_buffer(void) noexcept
{
    const uint64_t size = configured_size();
    OV_LOG(1, "Allocating %d for audit buffer", static_cast<int>(size));
    if (global_read_audit_buffer != nullptr) {
        if (global_read_audit_buffer->next_offset > ORVANE_STAGING_HEADER_SIZE) {
            OV_LOG(1, "Got an init force flush temp_offset %d, flush_time %d",
                   static_cast<int>(global_read_audit_buffer->next_offset),
                   static_cast<int>(global_read_audit_buffer->last_flush_time));
            // The flush starts a new buffer; one that failed keeps the frames
            // for the next write or disconnect to try again.
            flush_audit_buffer();
            return;
        }
        OV_LOG(1, "Got an init but nothing in the buffer");
    }
    if (global_read_audit_buffer == nullptr) {
        if (size < ORVANE_STAGING_HEADER_SIZE) {
            OV_ERROR("Unable to allocate buffer for auditing");
            return;
        }
        global_read_audit_buffer = static_cast<staging_buffer_t*>(std::calloc(1, size));
        if (global_read_audit_buffer == nullptr) {
            OV_ERROR("Unable to allocate buffer for auditing");
            return;
        }
        g_audit_size = size;
    }
    reset(global_read_audit_buffer);
    OV_LOG(1, "Finished  allocating %d for audit buffer flush time %d", static_cast<int>(g_audit_size),
           static_cast<int>(global_read_audit_buffer->last_flush_time));
}

ORVANE_API int send_audit_vfs_event(AuditEvent* event, uint32_t uid) noexcept
{
    if (event == nullptr)
        return -1;
    OV_LOG(1, "%s: send audit event", __func__);
    event->uid = uid;
    staging_data_t* frame = create_audit_data_buf(event);
    if (frame == nullptr)
        return -1;
    write_to_audit_buffer(frame);
    std::free(frame);
    return 0;
}

ORVANE_API int write_to_audit_buffer(const staging_data_t* frame) noexcept
{
    if (frame == nullptr) {
        OV_ERROR("null staging data");
        return -1;
    }
    if (frame->size < 1) {
        OV_ERROR("invalid data size");
        return -1;
    }
    if (global_read_audit_buffer == nullptr) {
        OV_ERROR("Auditing buffer is NULL");
        return -1;
    }
    const uint64_t threshold = flush_threshold(g_audit_size);
    const int64_t interval = config::int_param(PARAM_AUDITING_FLUSH_INTERVAL);
    const uint64_t frame_bytes = ORVANE_FRAME_HEADER_SIZE + uint64_t{frame->size};
    const int64_t now = time(nullptr);
    if (frame->sig != ORVANE_FRAME_SIGNATURE)
        OV_ERROR("Writing to audit buffer without a proper signature");

    staging_buffer_t* buffer = global_read_audit_buffer;
    OV_LOG(8, "audit: last flush time %d, flush interval %d, current time %d, current offset %d, data size %d, "
              "write threshold %d",
           static_cast<int>(buffer->last_flush_time), static_cast<int>(interval), static_cast<int>(now),
           static_cast<int>(buffer->next_offset), static_cast<int>(frame->size), static_cast<int>(threshold));

    const bool interval_passed = static_cast<int64_t>(buffer->last_flush_time) + interval < now;
    if (threshold <= buffer->next_offset || interval_passed || !fits(buffer, frame_bytes)) {
        if (flush_audit_buffer() < 0)
            OV_ERROR("Failed to flush audit buffer. errno = %d(%s)", errno, std::strerror(errno));
    }
    buffer = global_read_audit_buffer;
    if (buffer == nullptr || !fits(buffer, frame_bytes)) {
        OV_ERROR("audit buffer: event dropped: %u bytes do not fit in the buffer (%u held, %u in all)",
                 static_cast<unsigned>(frame_bytes), buffer != nullptr ? static_cast<unsigned>(buffer->next_offset) : 0U,
                 static_cast<unsigned>(g_audit_size));
        return -1;
    }
    std::memcpy(reinterpret_cast<uint8_t*>(buffer) + buffer->next_offset, frame, frame_bytes);
    buffer->next_offset += static_cast<uint32_t>(frame_bytes);
    buffer->num_records += 1;
    return 0;
}

ORVANE_API int flush_audit_buffer_when_due(void) noexcept
{
    const int64_t interval = std::max<int64_t>(config::int_param(PARAM_AUDITING_FLUSH_INTERVAL), 1);
    staging_buffer_t* buffer = global_read_audit_buffer;
    if (buffer == nullptr || buffer->num_records == 0)
        return static_cast<int>(std::min<int64_t>(interval, INT32_MAX));
    const int64_t due = static_cast<int64_t>(buffer->last_flush_time) + interval - time(nullptr);
    if (due > 0)
        return static_cast<int>(std::min<int64_t>(due, INT32_MAX));
    if (flush_audit_buffer() < 0)
        OV_ERROR("Failed to flush audit buffer. errno = %d(%s)", errno, std::strerror(errno));
    return static_cast<int>(std::min<int64_t>(interval, INT32_MAX));
}

ORVANE_API int flush_audit_buffer(void) noexcept
{
    if (global_read_audit_buffer == nullptr) {
        OV_ERROR("cannot access staging buffer.");
        return -1;
    }
    if (global_read_audit_buffer->num_records == 0)
        return 1;
    if (write_audit_file(global_read_audit_buffer) != 0)
        return -1;
    // A fresh buffer, sized by the configuration as it is now.
    std::free(global_read_audit_buffer);
    global_read_audit_buffer = nullptr;
    g_audit_size = 0;
    init_audit_buffer();
    return 0;
}

}  // extern "C"
