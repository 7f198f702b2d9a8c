/*
 * Does the size arithmetic for a permission map image and decides whether a header may be trusted
 * to locate its sections. Counts are tested for 32-bit overflow, then turned into a section table
 * in which each section starts where the previous one ends. Readers repeat that chain of sums
 * before ImageView keeps any pointer. Permission masks are also turned into display labels here.
 */
#include "permmap/image.h"

#include <cstring>

#include "common/log.h"

namespace orvane::permmap {
namespace {

constexpr uint64_t kMax32 = 0xFFFFFFFFull;

}  // namespace

uint32_t image_size(uint32_t folders, uint32_t aces, uint32_t name_bytes)
{
    return name_bytes + 60u * folders + ORVANE_BE_HEADER_SIZE + 12u * aces;
}

bool image_size_fits(uint32_t folders, uint32_t aces, uint32_t name_bytes)
{
    // Widened before multiplying: 71582789 folders need 4294967340 bytes, which image_size would
    // wrap to 44.
    uint64_t total = uint64_t{ORVANE_BE_HEADER_SIZE} + 60ull * folders + name_bytes + 12ull * aces;
    return total <= kMax32;
}

// These 32-bit sums do not detect wraparound, so the counts must have passed image_size_fits
// first.
void lay_out_sections(orvane_be_header_t& h, uint32_t folders, uint32_t aces, uint32_t name_bytes)
{
    h.total_fselems = folders;
    h.total_aces = aces;
    h.total_lists = 0;
    h.fselem_offset = ORVANE_BE_HEADER_SIZE;
    h.fselem_size = FSELEM_SIZE * folders;
    h.next_free_fselem = 0;
    h.nameelem_offset = h.fselem_offset + h.fselem_size;
    h.nameelem_size = NAMEELEM_HEAD_SIZE * folders + name_bytes;
    h.next_free_nameelem = 0;
    h.acl_offset = h.nameelem_offset + h.nameelem_size;
    h.acl_size = BEACL_HEAD_SIZE * folders + BEACE_SIZE * aces;
    h.next_free_acl = 0;
    h.list_offset = h.acl_offset + h.acl_size;
    h.list_size = 16u * folders;
    h.next_free_list = 0;
    h.signature = ORVANE_BE_HEADER_SIGNATURE;
}

bool header_is_consistent(const orvane_be_header_t& h)
{
    if (h.signature != ORVANE_BE_HEADER_SIGNATURE || h.fselem_offset != ORVANE_BE_HEADER_SIZE)
        return false;
    // Summed in 64 bits so a wrapped offset cannot match: 176 + 0xFFFFFFFF would otherwise come
    // out as 175.
    uint64_t end = uint64_t{h.fselem_offset} + h.fselem_size;
    if (h.nameelem_offset != end)
        return false;
    end += h.nameelem_size;
    if (h.acl_offset != end)
        return false;
    end += h.acl_size;
    if (h.list_offset != end)
        return false;
    end += h.list_size;
    // No later offset vouches for the list section's end, so it is bounded here, which also keeps
    // described_size from wrapping.
    return end <= kMax32;
}

uint32_t described_size(const orvane_be_header_t& h) { return h.list_offset + h.list_size; }

ImageView::ImageView(const void* image) noexcept
{
    if (image == nullptr)
        return;
    const auto* h = static_cast<const orvane_be_header_t*>(image);
    // On failure both pointers stay null; the element accessors dereference header_ unchecked, so
    // callers must ask valid() first.
    if (!header_is_consistent(*h))
        return;
    base_ = static_cast<const unsigned char*>(image);
    header_ = h;
}

int mask_labels(uint32_t mask, const char* out[2])
{
    if (mask == 0) {
        out[0] = "NOPERM";
        return 1;
    }
    int n = 0;
    // Widest access first, requiring every bit of the combined masks, so at most one access label
    // precedes NAVIGATE. A nonzero mask with none of these bits returns 0 and leaves the array
    // untouched.
    if ((mask & ORVANE_PERM_MASK_RDWRDEL) == ORVANE_PERM_MASK_RDWRDEL)
        out[n++] = "RDWRDEL";
    else if ((mask & ORVANE_PERM_MASK_RDWR) == ORVANE_PERM_MASK_RDWR)
        out[n++] = "RDWR";
    else if (mask & ORVANE_PERM_MASK_RDONLY)
        out[n++] = "RDONLY";
    else if (mask & ORVANE_PERM_MASK_VIEWER_ONLY)
        out[n++] = "VIEWER_ONLY";
    if (mask & ORVANE_PERM_MASK_NAVIGATE)
        out[n++] = "NAVIGATE";
    return n;
}

}  // namespace orvane::permmap
