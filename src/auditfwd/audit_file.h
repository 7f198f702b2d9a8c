// Reading the audit files that workers' audit buffers write: a run of
// frames, each a little-endian 32-bit payload size, a 32-bit signature
// (0x04012010) and one serialized DecodedEvent message.
//
// A file is mapped read-only and walked frame by frame, so a large file
// costs no copy. A frame with another signature is skipped by its size (the
// first one reported, the others counted in one more line), a message that
// does not decode is skipped, and a frame whose header or
// payload would run past the end of the file, or whose payload is larger
// than any event can be (1 MiB), ends the walk: the rest of the file is
// taken as truncated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "auditfwd/audit_event.h"
#include "cloud/result.h"

namespace orvane::auditfwd {

inline constexpr uint32_t kFrameSignature = 0x04012010;
inline constexpr uint32_t kMaxFramePayload = 1 << 20;

// Called for each decoded event with the offset at which the next frame
// starts; returns false to stop the walk.
using EventVisitor = std::function<bool(DecodedEvent&&, size_t next_frame)>;

// Walks the frames of a file's bytes, from the frame at offset `from`.
void read_frames(const unsigned char* data, size_t size, const EventVisitor& visit, size_t from = 0);
// Maps a file and walks its frames from offset `from`; an error when it
// cannot be read.
cloud::Status read_audit_file(const std::string& path, const EventVisitor& visit, size_t from = 0);

}  // namespace orvane::auditfwd
