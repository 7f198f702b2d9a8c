// The staging buffer: one shared-memory segment that collects the change
// events of every Samba process, guarded by one semaphore (taken with undo,
// so a holder that dies gives it back), and flushed whole into dump files of
// the staging directory.
//
// A dump file appears only by the rename of a complete, synced temporary
// file, and the buffer is reset only after its content is on disk, while the
// semaphore is still held.
//
// Every Samba operation that changes something writes here, so a process
// keeps what it looked up: the IPC keys, the semaphore set's id and its
// attachment of the buffer. Each write still asks the kernel which segment
// the key names now (one cheap call) and re-attaches when that changed, and
// a semaphore operation on a set that was removed looks the set up again:
// a daemon restart, which makes both anew, is followed at the next write.
// No event is lost silently: an event that cannot be stored (the semaphore
// cannot be taken, the buffer cannot be attached, a flush fails, the event
// does not fit even in an emptied buffer) is logged and marks the rescan
// marker, so the sync engine learns that events are missing.
//
// The buffer holds the names of what users change, so the buffer and its
// semaphore are root's alone (0600): workers write as root. Their keys are
// public, so a buffer or semaphore that root did not make is never used; the
// daemon removes it and makes its own.
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/fixed_paths.h"
#include "common/ipc_owner.h"
#include "common/log.h"
#include "common/rename_noreplace.h"
#include "identity/root.h"
#include "events/config_block.h"
#include "events/notices.h"
#include "orvane/events.h"
#include "orvane/orvane_utils.h"
#include "vfs_event.pb-c.h"

namespace orvane::events {
namespace {

constexpr int kMode = 0600;
constexpr uint64_t kNoThreshold = UINT64_MAX;

// IPC keys by project, for the key file they were made from.
key_t staging_key(int project)
{
    struct Cached {
        std::string path;
        key_t key = -1;
    };
    static Cached cache[2];
    Cached& c = cache[project == ORVANE_STAGING_PROJECT_ID ? 0 : 1];
    const std::string path = paths::ftok_path();
    if (c.key == -1 || c.path != path) {
        c.key = ftok(path.c_str(), project);
        c.path = path;
    }
    return c.key;
}

int g_semaphore = -1;                 // the staging semaphore set, as last looked up
int g_segment = -1;                   // the segment this process has attached
staging_buffer_t* g_attached = nullptr;

// True when root made the segment or set `perm` describes, 0600 at most.
bool trusted(const ipc_perm& perm, const char* what)
{
    if (ipc::root_made(perm, kMode))
        return true;
    OV_ERROR("the staging %s is not the daemon's (%s): not used", what, ipc::describe(perm).c_str());
    return false;
}

bool trusted_semaphore(int id)
{
    ipc_perm perm{};
    return ipc::semaphore_perm(id, perm) && trusted(perm, "buffer semaphore");
}

bool trusted_segment(int id, size_t* size = nullptr)
{
    ipc_perm perm{};
    return ipc::segment_perm(id, perm, size) && trusted(perm, "buffer");
}

uint64_t configured_size()
{
    const int32_t size = config::int_param(PARAM_STAGING_BUFFER_SIZE);
    return size > 0 ? static_cast<uint64_t>(size) : 0;
}

// The fill at which a writer flushes before adding its frame.
uint64_t flush_threshold()
{
    const int64_t size = config::int_param(PARAM_STAGING_BUFFER_SIZE);
    const int64_t pct = config::int_param(PARAM_FLUSH_FILL_THRESHOLD);
    const int64_t threshold = pct <= 99 ? size * pct / 100 : size * 80 / 100;
    return threshold < 0 ? kNoThreshold : static_cast<uint64_t>(threshold);
}

int semaphore_op(short delta)
{
    sembuf op{0, delta, SEM_UNDO};
    for (int lookups = 0; lookups < 2; ++lookups) {
        if (g_semaphore == -1) {
            const key_t key = staging_key(ORVANE_STAGING_SEM_PROJECT_ID);
            if (key == -1) {
                OV_ERROR("cannot create the staging buffer semaphore. errno = %d(%s)", errno, std::strerror(errno));
                return -1;
            }
            const int id = semget(key, 1, 0);
            if (id == -1) {
                OV_ERROR("cannot access the staging buffer semaphore. errno = %d(%s)", errno, std::strerror(errno));
                return -1;
            }
            if (!trusted_semaphore(id)) {
                errno = EACCES;
                return -1;
            }
            g_semaphore = id;
        }
        // A signal may interrupt the wait; it is taken again, never skipped.
        int r;
        while ((r = semop(g_semaphore, &op, 1)) == -1 && errno == EINTR) {
        }
        if (r == 0)
            return 0;
        if (errno != EINVAL && errno != EIDRM)
            break;
        g_semaphore = -1;  // the set was removed (a daemon restart): look it up again
    }
    OV_ERROR("staging buffer semaphore operation %d failed. errno = %d(%s)", delta, errno, std::strerror(errno));
    return -1;
}

// The buffer's header is shared with every writer; bounds are checked before
// it is trusted.
bool header_is_sound(const staging_buffer_t* b, uint64_t size)
{
    return b->next_offset >= ORVANE_STAGING_HEADER_SIZE && b->next_offset <= size;
}

// The marker lives where SMB users cannot write; it is written as root, as
// the flush writes it.
void event_lost(const char* why)
{
    OV_ERROR("staging buffer: event dropped: %s", why);
    Root root;
    mark_event_db_as_rescan_needed((std::string(why) + "\n").c_str());
}

// The parts of one flush attempt; `retry` asks the caller to try once more.
enum class FlushStep { done, failed, retry };

// Writes the buffer's frames as a new dump file of `dir`: a temporary file,
// synced, renamed to the next dump name. Null when done; otherwise the text
// for the rescan marker, with `interrupted` set when the write stopped short
// (a signal) and may be tried again.
const char* write_dump_file(const std::string& dir, const staging_buffer_t* buffer, bool& interrupted)
{
    interrupted = false;
    char* dump = get_dumpfname(dir.c_str());
    if (dump == nullptr) {
        OV_ERROR("get_dumpfname failed");
        return "get_dumpfname failed\n";
    }
    const std::string dump_name = dump;
    std::free(dump);
    struct stat st {};
    if (lstat(dump_name.c_str(), &st) == 0) {
        OV_ERROR("tmp file %s already exists.", dump_name.c_str());
        return "tmp file already exists\n";
    }
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        OV_ERROR("missing staging directory %s", dir.c_str());
        return "missing staging directory\n";
    }
    std::string tmp = dir + "/ovtempXXXXXX";
    const int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        OV_ERROR("cannot openfile %s. errno = %d(%s)", tmp.c_str(), errno, std::strerror(errno));
        return "cannot open tmpfile\n";
    }
    auto discard_tmp = [&] {
        close(fd);
        unlink(tmp.c_str());
    };

    const size_t size = buffer->next_offset - ORVANE_STAGING_HEADER_SIZE;
    const ssize_t written = write_all(fd, buffer->data, size);
    if (written != static_cast<ssize_t>(size)) {
        const int err = errno;
        discard_tmp();
        interrupted = true;
        OV_ERROR("staging buffer write failed sizewr = %d size = %d. errno = %d(%s)", static_cast<int>(written),
                 static_cast<int>(size), err, std::strerror(err));
        return "staging buffer write error\n";
    }
    if (fdatasync(fd) != 0) {
        OV_ERROR("staging buffer fdatasync error. errno = %d(%s)", errno, std::strerror(errno));
        discard_tmp();
        return "staging buffer fdatasync error\n";
    }
    close(fd);
    if (rename_noreplace(tmp.c_str(), dump_name.c_str()) != 0) {
        OV_ERROR("cannot rename %s to %s. errno = %d(%s)", tmp.c_str(), dump_name.c_str(), errno, std::strerror(errno));
        unlink(tmp.c_str());
        return "cannot rename tempfile to the actual dump file name\n";
    }
    return nullptr;
}

// Everything from the naming of the dump file to its rename happens while
// the semaphore is held: dump names then follow the order of their content
// (a name taken before waiting could sort before the dump of a writer that
// got the semaphore first), a dump file never appears after one named later,
// and the buffer is emptied only once its dump file exists.
FlushStep flush_once(const std::string& dir, bool retried)
{
    auto fail = [](const char* mark) {
        mark_event_db_as_rescan_needed(mark);
        post_eventstore_semaphore();
        return FlushStep::failed;
    };
    if (wait_eventstore_semaphore() != 0) {
        OV_ERROR("cannot access staging buffer.");
        mark_event_db_as_rescan_needed("cannot access staging buffer\n");
        return FlushStep::failed;
    }
    staging_buffer_t* buffer = get_eventstore_staging_buffer();
    if (buffer == nullptr || !header_is_sound(buffer, configured_size())) {
        OV_ERROR("cannot access staging buffer.");
        put_eventstore_staging_buffer(buffer);
        return fail("cannot access staging buffer\n");
    }
    if (buffer->num_records == 0) {
        put_eventstore_staging_buffer(buffer);
        post_eventstore_semaphore();
        return FlushStep::done;
    }
    bool interrupted = false;
    if (const char* failure = write_dump_file(dir, buffer, interrupted)) {
        if (interrupted && !retried) {
            OV_ERROR("staging buffer could not finish write, perhaps interrupted by a signal. retrying");
            post_eventstore_semaphore();
            return FlushStep::retry;
        }
        return fail(failure);
    }
    initialize_staging_buffer();
    post_eventstore_semaphore();
    return FlushStep::done;
}

// A buffer an earlier daemon left under another size than the one
// configured now: its events go to a dump file before it is replaced, so
// that a new size loses none of them. The caller holds the semaphore when
// there is one. False when events may have been lost.
bool dump_left_buffer(int id, size_t size)
{
    void* addr = shmat(id, nullptr, SHM_RDONLY);
    if (addr == reinterpret_cast<void*>(-1)) {
        OV_ERROR("cannot attach the staging buffer an earlier daemon left. errno = %d(%s)", errno,
                 std::strerror(errno));
        return false;
    }
    const auto* buffer = static_cast<const staging_buffer_t*>(addr);
    bool kept = true;
    if (size < ORVANE_STAGING_HEADER_SIZE || !header_is_sound(buffer, size)) {
        OV_ERROR("the staging buffer an earlier daemon left is damaged: its events are lost");
        kept = false;
    } else if (buffer->num_records > 0) {
        bool interrupted = false;
        const char* failure = write_dump_file(std::string(config::str_param(PARAM_STAGING_DIR)), buffer, interrupted);
        if (failure != nullptr && interrupted)
            failure = write_dump_file(std::string(config::str_param(PARAM_STAGING_DIR)), buffer, interrupted);
        if (failure != nullptr) {
            OV_ERROR("the events of the staging buffer an earlier daemon left could not be dumped");
            kept = false;
        } else {
            OV_INFO("dumped the %u events of the staging buffer an earlier daemon left",
                     static_cast<unsigned>(buffer->num_records));
        }
    }
    shmdt(addr);
    return kept;
}

}  // namespace
}  // namespace orvane::events

using namespace orvane;
using namespace orvane::events;

extern "C" {

ORVANE_API int create_staging_buffer(void) noexcept
{
    const key_t key = staging_key(ORVANE_STAGING_PROJECT_ID);
    if (key == -1) {
        OV_ERROR("cannot create shm key, errno = %d", errno);
        return -1;
    }
    // A buffer an earlier daemon left (it was killed) still holds events:
    // it is kept when it is root's and of the configured size. Anything
    // else under the key goes.
    const int existing = shmget(key, 0, 0);
    if (existing != -1) {
        size_t size = 0;
        const bool trusted = trusted_segment(existing, &size);
        if (trusted && size == configured_size()) {
            OV_INFO("keeping the staging buffer an earlier daemon left, with its events");
            return 0;
        }
        if (trusted) {
            // Another size is configured now: the events go to a dump file
            // first, under the semaphore when one is left too.
            const bool locked = wait_eventstore_semaphore() == 0;
            if (!dump_left_buffer(existing, size))
                mark_event_db_as_rescan_needed("staging buffer of an earlier daemon lost\n");
            shmctl(existing, IPC_RMID, nullptr);
            if (locked)
                post_eventstore_semaphore();
        } else {
            OV_ERROR("removing the staging buffer under the key: it is not one this daemon can keep");
            shmctl(existing, IPC_RMID, nullptr);
        }
    }
    if (shmget(key, configured_size(), IPC_CREAT | IPC_EXCL | kMode) == -1) {
        OV_ERROR("\ncannot create shared memory for staging buffer, errno = %d", errno);
        return -1;
    }
    return initialize_staging_buffer();
}

ORVANE_API int create_eventstore_staging_semaphore(void) noexcept
{
    const key_t key = staging_key(ORVANE_STAGING_SEM_PROJECT_ID);
    if (key == -1) {
        OV_ERROR("cannot access the staging buffer semaphore. errno = %d(%s)", errno, std::strerror(errno));
        return -1;
    }
    // An earlier daemon's semaphore is kept: its holders' undo gives it
    // back when they die. One that root did not make goes.
    const int existing = semget(key, 1, 0);
    if (existing != -1) {
        if (trusted_semaphore(existing))
            return 1;
        semctl(existing, 0, IPC_RMID);
    }
    const int id = semget(key, 1, IPC_CREAT | IPC_EXCL | kMode);
    if (id != -1) {
        union {
            int val;
            semid_ds* buf;
            unsigned short* array;
        } arg{};
        arg.val = 1;
        semctl(id, 0, SETVAL, arg);
    }
    return 1;
}

ORVANE_API int remove_staging_buffers(void) noexcept
{
    if (g_attached != nullptr) {
        shmdt(g_attached);
        g_attached = nullptr;
        g_segment = -1;
    }
    const key_t key = staging_key(ORVANE_STAGING_PROJECT_ID);
    if (key == -1) {
        OV_ERROR("Cannot create sema key for shm");
        return -1;
    }
    const int id = shmget(key, 0, 0);
    if (id == -1) {
        OV_ERROR("Cannot create shared memory for global param");
        return -1;
    }
    return shmctl(id, IPC_RMID, nullptr) == 0 ? 0 : -1;
}

ORVANE_API int destroy_eventstore_staging_buffer_semaphore(void) noexcept
{
    const key_t key = staging_key(ORVANE_STAGING_SEM_PROJECT_ID);
    if (key == -1) {
        OV_ERROR("cannot create the staging buffer semaphore. errno = %d(%s)", errno, std::strerror(errno));
        return -1;
    }
    const int id = semget(key, 0, 0);
    if (id != -1)
        semctl(id, 0, IPC_RMID);
    g_semaphore = -1;
    return 1;
}

// The attachment is kept; the segment the key names is asked for each time.
ORVANE_API staging_buffer_t* get_eventstore_staging_buffer(void) noexcept
{
    // While a living daemon vouches for the segment this process attached,
    // the attachment serves without asking the kernel by key.
    if (g_attached != nullptr) {
        const notices::Board* board = notices::live_board();
        if (board != nullptr && board->staging_segment.load(std::memory_order_acquire) == g_segment)
            return g_attached;
    }
    const key_t key = staging_key(ORVANE_STAGING_PROJECT_ID);
    if (key == -1) {
        OV_ERROR("cannot create staging buffer key. errno = %d(%s)", errno, std::strerror(errno));
        return nullptr;
    }
    const uint64_t size = configured_size();
    const int id = size >= ORVANE_STAGING_HEADER_SIZE ? shmget(key, size, 0) : -1;
    if (id == -1) {
        OV_ERROR("\ncannot create shared memory for staging buffer. errno = %d(%s)", errno, std::strerror(errno));
        return nullptr;
    }
    if (id == g_segment && g_attached != nullptr)
        return g_attached;
    if (!trusted_segment(id))
        return nullptr;
    void* at = shmat(id, nullptr, 0);
    if (at == reinterpret_cast<void*>(-1)) {
        OV_ERROR("cannot attach to shm. errno = %d(%s)", errno, std::strerror(errno));
        return nullptr;
    }
    if (g_attached != nullptr)
        shmdt(g_attached);
    g_attached = static_cast<staging_buffer_t*>(at);
    g_segment = id;
    return g_attached;
}

// The process keeps its attachment of the buffer; anything else is detached.
ORVANE_API void put_eventstore_staging_buffer(staging_buffer_t* buffer) noexcept
{
    if (buffer != nullptr && buffer != g_attached)
        shmdt(buffer);
}

ORVANE_API int initialize_staging_buffer(void) noexcept
{
    const key_t key = staging_key(ORVANE_STAGING_PROJECT_ID);
    if (key == -1) {
        OV_ERROR("cannot create shm key, errno = %d", errno);
        return -1;
    }
    const uint64_t size = configured_size();
    if (size < ORVANE_STAGING_HEADER_SIZE || shmget(key, size, 0) == -1) {
        OV_ERROR("cannot access shared memory for staging buffer, errno = %d", errno);
        return -1;
    }
    staging_buffer_t* buffer = get_eventstore_staging_buffer();
    if (buffer == nullptr) {
        OV_ERROR("cannot attach to shm, errno = %d", errno);
        return -1;
    }
    std::memset(buffer, 0, size);
    buffer->next_offset = ORVANE_STAGING_HEADER_SIZE;
    return 0;
}

ORVANE_API int wait_eventstore_semaphore(void) noexcept { return semaphore_op(-1); }

ORVANE_API int post_eventstore_semaphore(void) noexcept { return semaphore_op(1); }

ORVANE_API int write_to_staging_buffer(const staging_data_t* frame) noexcept
{
    if (frame == nullptr) {
        OV_ERROR("null staging data");
        return -1;
    }
    if (frame->size < 1) {
        OV_ERROR("invalid data size");
        return -1;
    }
    const uint64_t size = configured_size();
    const uint64_t threshold = flush_threshold();
    const uint64_t frame_bytes = ORVANE_FRAME_HEADER_SIZE + uint64_t{frame->size};

    // Workers write as root: the buffer and its semaphore are root's alone.
    // (The event was made as the user: it records who made the change.)
    Root root;
    if (wait_eventstore_semaphore() != 0) {
        event_lost("cannot lock the staging buffer");
        return -1;
    }
    staging_buffer_t* buffer = get_eventstore_staging_buffer();
    if (buffer == nullptr) {
        OV_ERROR("cannot access the staging buffer. errno = %d(%s)", errno, std::strerror(errno));
        post_eventstore_semaphore();
        event_lost("cannot access the staging buffer");
        return -1;
    }
    // Flush first when the frame would pass the threshold or not fit; once
    // more if it still does not fit in what the flush left (other writers may
    // have filled it in between).
    for (int flushes = 0;; ++flushes) {
        if (!header_is_sound(buffer, size)) {
            put_eventstore_staging_buffer(buffer);
            post_eventstore_semaphore();
            event_lost("the staging buffer header is damaged");
            return -1;
        }
        const uint64_t end = uint64_t{buffer->next_offset} + frame_bytes;
        const bool over_threshold = flushes == 0 && end >= threshold;
        const bool fits = end <= size;
        if (!over_threshold && fits)
            break;
        if (flushes == 2 || (!fits && buffer->next_offset == ORVANE_STAGING_HEADER_SIZE)) {
            put_eventstore_staging_buffer(buffer);
            post_eventstore_semaphore();
            event_lost("no room in the staging buffer for the event");
            return -1;
        }
        post_eventstore_semaphore();
        if (flush_staging_buffer() < 0) {
            OV_ERROR("failed to flush staging buffer contents to disk. errno = %d(%s)", errno, std::strerror(errno));
            put_eventstore_staging_buffer(buffer);
            return -1;
        }
        if (wait_eventstore_semaphore() != 0) {
            put_eventstore_staging_buffer(buffer);
            event_lost("cannot lock the staging buffer");
            return -1;
        }
    }
    if (frame->sig != ORVANE_FRAME_SIGNATURE)
        OV_ERROR("writing a buffer without a proper signature");
    std::memcpy(reinterpret_cast<unsigned char*>(buffer) + buffer->next_offset, frame, frame_bytes);
    buffer->next_offset += static_cast<uint32_t>(frame_bytes);
    buffer->num_records++;
    post_eventstore_semaphore();
    put_eventstore_staging_buffer(buffer);
    return 0;
}

ORVANE_API int send_modify_vfs_event(VFSEvent* event) noexcept
{
    staging_data_t* frame = create_staging_data_buf(event);
    if (frame == nullptr)
        return -1;
    write_to_staging_buffer(frame);
    std::free(frame);
    return 0;
}

ORVANE_API int flush_staging_buffer(void) noexcept
{
    Root root;
    if (!root)
        return -1;
    const std::string dir(config::str_param(PARAM_STAGING_DIR));
    FlushStep step = flush_once(dir, false);
    if (step == FlushStep::retry)
        step = flush_once(dir, true);
    return step == FlushStep::done ? 1 : -1;
}

ORVANE_API void rand_string(char* buf, size_t size) noexcept
{
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+;";
    if (size == 0)
        return;
    for (size_t i = 0; i + 1 < size; ++i)
        buf[i] = alphabet[std::rand() & 0x3F];
    buf[size - 1] = '\0';
}

ORVANE_API char* get_dumpfname(const char* dir) noexcept
{
    if (dir == nullptr) {
        OV_ERROR("prefix is NULL");
        dir = "unk";
    }
    constexpr size_t kNameSize = 256;
    char* name = static_cast<char*>(std::calloc(1, kNameSize));
    if (name == nullptr) {
        OV_ERROR("failed to calloc for dumpfname, errno = %d (%s)", errno, std::strerror(errno));
        return nullptr;
    }
    timeval now{};
    int n;
    if (gettimeofday(&now, nullptr) == 0) {
        n = std::snprintf(name, kNameSize, "%s/%s%d.%06d", dir, "pending_", static_cast<int>(now.tv_sec),
                          static_cast<int>(now.tv_usec));
    } else {
        OV_ERROR("gettimeofday failed. errno = %d (%s)", errno, std::strerror(errno));
        char random[8];
        rand_string(random, sizeof random);
        n = std::snprintf(name, kNameSize, "%s/%sunk_time_%s", dir, "pending_", random);
    }
    if (n < 0) {
        OV_ERROR("failed to encode dumpfname, errno = %d (%s)", errno, std::strerror(errno));
        std::free(name);
        return nullptr;
    }
    return name;
}

ORVANE_API void mark_event_db_as_rescan_needed(const char* reason) noexcept
{
    const std::string path = paths::fixed(paths::Fixed::rescan_marker);
    const char* text = reason != nullptr ? reason : "";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0744);
    if (fd < 0) {
        OV_ERROR("Cannot open event status file '%s' to mark rescan needed (-1). errno = %d(%s)", path.c_str(), errno,
                 std::strerror(errno));
        return;
    }
    if (write_all(fd, text, std::strlen(text) + 1) < 0)
        OV_ERROR("Cannot write event status file '%s' to mark rescan needed (-1). errno = %d(%s)", path.c_str(), errno,
                 std::strerror(errno));
    if (close(fd) != 0)
        OV_ERROR("Close of event status file '%s' failed. errno = %d(%s)", path.c_str(), errno, std::strerror(errno));
}

}  // extern "C"
