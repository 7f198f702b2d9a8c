// Path text helpers for C++ callers.
#pragma once

#include <cstddef>

namespace orvane {

// normalize_path into a caller's buffer of `size` bytes (the result is never
// longer than the input). False with errno ENOENT when the path climbs above
// its start, ENAMETOOLONG when the input does not fit the buffer.
bool normalize_path_into(const char* path, char* buf, size_t size);

}  // namespace orvane
