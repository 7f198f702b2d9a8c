// Path text helpers for C++ callers.
#pragma once

#include <cstddef>
#include <string_view>

namespace orvane {

// normalize_path into a caller's buffer of `size` bytes (the result is never
// longer than the input). False with errno ENOENT when the path climbs above
// its start, ENAMETOOLONG when the input does not fit the buffer.
bool normalize_path_into(const char* path, char* buf, size_t size);

// The parent of `path` as parent_dir_from_path gives it, without a copy: a
// prefix of `path`, or "/" or "" when the parent is no part of its text.
std::string_view parent_of(const char* path);

}  // namespace orvane
