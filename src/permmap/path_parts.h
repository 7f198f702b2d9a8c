// A path split into the components lookups take, for one call. See names.cc.
#pragma once

#include <cstddef>

#include "orvane/perm_utils.h"

namespace orvane::permmap {

// The components of a path, as get_path_elem_smb4 gives them, held in the
// object itself when they fit (a verdict splits a path each time, and each
// component used to be an allocation of its own), else on the heap.
class PathParts {
public:
    PathParts(const char* path, size_t len);
    ~PathParts();
    PathParts(const PathParts&) = delete;
    PathParts& operator=(const PathParts&) = delete;

    // The components; null only when memory ran out.
    const path_array_t* array() const { return heap_ != nullptr ? heap_ : inline_ ? &array_ : nullptr; }

private:
    static constexpr size_t kParts = 32;
    static constexpr size_t kText = 1024;
    path_elems_t elems_[kParts];
    path_elems_t* pointers_[kParts];
    char text_[kText];
    path_array_t array_{};
    bool inline_ = false;
    path_array_t* heap_ = nullptr;
};

}  // namespace orvane::permmap
