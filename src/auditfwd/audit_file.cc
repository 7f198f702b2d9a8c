#include "auditfwd/audit_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

#include "audit_event.pb-c.h"
#include "cloud/agent_log.h"

namespace orvane::auditfwd {
namespace {

uint32_t le32(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Messages are decoded into a buffer that is reused for every frame, so a
// walk makes no heap allocation of its own per event (a message that does
// not fit, which only a huge path makes, takes the heap). Everything an
// event keeps is copied out before the next frame.
class FrameArena {
public:
    FrameArena() : buffer_(std::make_unique<Block[]>(kBlocks)) {}
    ProtobufCAllocator* allocator() { return &allocator_; }
    void reset()
    {
        used_ = 0;
        overflow_.clear();
    }

private:
    using Block = std::max_align_t;
    static constexpr size_t kBlocks = 16 * 1024 / sizeof(Block);

    static void* alloc(void* data, size_t size)
    {
        auto* self = static_cast<FrameArena*>(data);
        const size_t blocks = (size + sizeof(Block) - 1) / sizeof(Block);
        if (blocks <= kBlocks - self->used_) {
            void* p = self->buffer_.get() + self->used_;
            self->used_ += blocks;
            return p;
        }
        self->overflow_.push_back(std::make_unique<Block[]>(blocks));
        return self->overflow_.back().get();
    }
    static void release(void*, void*) {}

    std::unique_ptr<Block[]> buffer_;
    size_t used_ = 0;  // in blocks
    std::vector<std::unique_ptr<Block[]>> overflow_;
    ProtobufCAllocator allocator_{&FrameArena::alloc, &FrameArena::release, this};
};

struct Unmap {
    void* addr;
    size_t size;
    ~Unmap()
    {
        if (addr != MAP_FAILED && size > 0)
            munmap(addr, size);
    }
};

}  // namespace

void read_frames(const unsigned char* data, size_t size, const EventVisitor& visit, size_t from)
{
    size_t at = from <= size ? from : size;
    FrameArena arena;
    // A damaged file can hold millions of frames with another signature (a
    // file of zeros is one every 8 bytes): the first is reported, the rest
    // counted and reported once at the end, so that such a file costs a
    // bounded log and a quick walk.
    size_t bad_signatures = 0;
    struct ReportBad {
        size_t& count;
        ~ReportBad()
        {
            if (count > 1)
                agent::warning("esig not correct: " + std::to_string(count) +
                               " frames with another signature skipped in all");
        }
    } report_bad{bad_signatures};
    while (size - at >= 8) {
        const uint32_t length = le32(data + at);
        const uint32_t signature = le32(data + at + 4);
        if (length > kMaxFramePayload || length > size - at - 8)
            return;  // truncated (or impossible): the rest of the file is not read
        const unsigned char* payload = data + at + 8;
        at += 8 + static_cast<size_t>(length);
        if (signature != kFrameSignature) {
            if (bad_signatures++ == 0)
                agent::warning("esig not correct " + std::to_string(signature));
            continue;
        }
        arena.reset();
        ::AuditEvent* message = audit_event__unpack(arena.allocator(), length, payload);
        if (message == nullptr) {
            agent::error("Failed to parse events:proto: cannot parse invalid wire-format data");
            continue;
        }
        DecodedEvent event;
        event.path = message->path != nullptr ? message->path : "";
        event.uid = message->uid;
        event.time_sec = message->time_sec;
        if (message->ip_address != nullptr)
            event.ip_address = message->ip_address;
        event.size = message->size;
        if (!visit(std::move(event), at))
            return;
    }
}

cloud::Status read_audit_file(const std::string& path, const EventVisitor& visit, size_t from)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return cloud::Error{"open " + path + ": " + std::strerror(errno)};
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = errno;
        close(fd);
        return cloud::Error{"read " + path + ": " + (S_ISREG(st.st_mode) ? std::strerror(err) : "not a regular file")};
    }
    const auto size = static_cast<size_t>(st.st_size);
    void* addr = size > 0 ? mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
    const int err = errno;
    close(fd);
    if (size > 0 && addr == MAP_FAILED)
        return cloud::Error{"read " + path + ": " + std::strerror(err)};
    Unmap unmap{addr, size};
    if (size > 0)
        read_frames(static_cast<const unsigned char*>(addr), size, visit, from);
    return cloud::done();
}

}  // namespace orvane::auditfwd
