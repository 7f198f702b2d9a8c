// Child lookup in wide folders without a scan of the siblings. See
// child_index.cc.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>

#include "orvane/permmap_image.h"

namespace orvane::permmap {

class ImageView;

// A child list with fewer children than this is scanned: the scan is as
// fast as a search, and nothing is kept for it.
inline constexpr uint32_t kIndexedWidth = 32;

// Takes `image` as the one whose wide folders are indexed from now on. The
// image must stay unchanged and mapped until forget_indexed_image() is
// called for it or another image is indexed. Replaces the image indexed
// before, and lets its indexes go.
void index_image(const void* image);
void forget_indexed_image(const void* image);

// The children of `list` (at list-section offset `list_offset` of the
// image `view` reads) whose stored name hash is `hash`, in slot order; not
// `indexed` when the list is not (not the indexed image, too few children,
// or a child that cannot be read: the scan then reports it). The index is
// made on the list's first question, and stays as it is while the answer is
// held.
struct IndexedChild {
    uint32_t hash;          // of the child's name
    uint32_t child_offset;  // its folder element
    uint32_t name_offset;   // its name element, as the folder element names it: a question reads
                            // both at once, instead of the name only once the folder is read
};
struct IndexedChildren {
    bool indexed = false;
    std::span<const IndexedChild> children;
    std::unique_lock<std::mutex> hold;
};
IndexedChildren indexed_children(const ImageView& view, uint32_t list_offset, const child_list_t& list, uint32_t hash);

}  // namespace orvane::permmap
