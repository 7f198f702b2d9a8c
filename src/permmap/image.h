// Bounded access to a permission map image.
//
// ImageView is how every reader touches an image: it checks the header once
// (signature, and sections that follow each other from byte 176 without gaps
// or overlap) and then hands out elements only when they lie wholly inside
// their own section and carry their own signature. A damaged image therefore
// yields null elements, never a read outside the sections.
//
// The writers (build.cc) use the same checks plus the room left in each
// section, so a build never writes outside the section it appends to.
#pragma once

#include <cstdint>
#include <string_view>

#include "orvane/perm_utils.h"
#include "orvane/permmap_image.h"

namespace orvane::permmap {

// Bytes of an image for F folders, A ACEs and N bytes of names, computed in
// unsigned 32-bit arithmetic as the size file demands.
uint32_t image_size(uint32_t folders, uint32_t aces, uint32_t name_bytes);

// True when F, A and N give an image whose size and sections fit in 32 bits.
bool image_size_fits(uint32_t folders, uint32_t aces, uint32_t name_bytes);

// Lays out an empty image's header for F folders, A ACEs and N name bytes:
// the section table, zero next-free offsets and the signature. The caller
// has zeroed the image and fills the descriptive fields.
void lay_out_sections(orvane_be_header_t& header, uint32_t folders, uint32_t aces, uint32_t name_bytes);

// True when the header's signature is right and its sections are contiguous
// from byte 176 and end within 32 bits.
bool header_is_consistent(const orvane_be_header_t& header);

// Total bytes the header's sections describe (list section end).
uint32_t described_size(const orvane_be_header_t& header);

class ImageView {
public:
    explicit ImageView(const void* image) noexcept;

    bool valid() const noexcept { return header_ != nullptr; }
    const orvane_be_header_t& header() const noexcept { return *header_; }

    // Elements by section-relative offset; null when out of bounds or when
    // the element's signature is wrong. Inline: every lookup step and every
    // step of a build asks them.
    const fs_elem_t* folder(uint32_t offset) const noexcept
    {
        if (offset % FSELEM_SIZE != 0 || !fits(offset, FSELEM_SIZE, header_->fselem_size))
            return nullptr;
        const auto* f = reinterpret_cast<const fs_elem_t*>(section(header_->fselem_offset) + offset);
        return f->signature == FSELEMSIG ? f : nullptr;
    }
    const name_elem_t* name(uint32_t offset) const noexcept
    {
        if (!fits(offset, NAMEELEM_HEAD_SIZE, header_->nameelem_size))
            return nullptr;
        const auto* n = reinterpret_cast<const name_elem_t*>(section(header_->nameelem_offset) + offset);
        if (n->signature != NAMESIG ||
            !fits(offset, uint64_t{NAMEELEM_HEAD_SIZE} + n->name_len + 1, header_->nameelem_size))
            return nullptr;
        return n->name[n->name_len] == '\0' ? n : nullptr;
    }
    const beacl_t* acl(uint32_t offset) const noexcept
    {
        if (!fits(offset, BEACL_HEAD_SIZE, header_->acl_size))
            return nullptr;
        const auto* a = reinterpret_cast<const beacl_t*>(section(header_->acl_offset) + offset);
        if (a->signature != ACLSIG ||
            !fits(offset, BEACL_HEAD_SIZE + uint64_t{BEACE_SIZE} * a->num_aces, header_->acl_size))
            return nullptr;
        return a;
    }
    const child_list_t* child_list(uint32_t offset) const noexcept
    {
        if (!fits(offset, CHILD_LIST_HEAD_SIZE, header_->list_size))
            return nullptr;
        const auto* l = reinterpret_cast<const child_list_t*>(section(header_->list_offset) + offset);
        if (l->signature != LISTSIG || !fits(offset, CHILD_LIST_HEAD_SIZE + 4ull * l->num_children, header_->list_size))
            return nullptr;
        return l;
    }

    // Number of folder slots the section holds.
    uint32_t folder_capacity() const noexcept { return header_->fselem_size / FSELEM_SIZE; }

    static std::string_view text(const name_elem_t& name) noexcept { return {name.name, name.name_len}; }

private:
    const unsigned char* section(uint32_t start) const noexcept { return base_ + start; }
    // True when [offset, offset + length) lies within a section of
    // `section_size` bytes.
    static bool fits(uint64_t offset, uint64_t length, uint32_t section_size) noexcept
    {
        return offset + length <= section_size;
    }

    const unsigned char* base_ = nullptr;
    const orvane_be_header_t* header_ = nullptr;
};

// Appends elements to the image of a build context whose header it checks
// once, at its making: each method is the primitive of the same name
// (create_fselem and its kin) without that check. A context whose header
// is not an image's makes a builder whose every method refuses, as the
// primitives do. The header's section table must not change while it is
// used; a build only moves its next-free offsets.
class ImageBuilder {
public:
    explicit ImageBuilder(memsummary_t* sum) noexcept;

    e_membe_shm_err create_fselem(jsonstack_t* stelem, uint32_t parent_offset) noexcept;
    e_membe_shm_err create_nameelem(unsigned int namelen, const char* name, jsonstack_t* stelem) noexcept;
    e_membe_shm_err create_child_list(unsigned int numchildren, jsonstack_t* stelem) noexcept;
    e_membe_shm_err add_to_parentlist(jsonstack_t* child_stelem, uint32_t parent_offset) noexcept;
    // Writes the stored ACL `bacl` of `size` bytes at the next free ACL
    // offset and attaches it to the folder at `folder_offset`.
    // SHM_MEMBE_ERR_NOMEM when the ACL section has no room for it.
    e_membe_shm_err store_folder_acl(uint32_t folder_offset, const beacl_t* bacl, uint32_t size) noexcept;
    // Makes room for an ACL of `num_aces` entries at the next free ACL
    // offset, attaches it to the folder at `folder_offset` and writes its
    // head; the caller writes the entries. Null, with the reason logged,
    // when the folder is not one or the section has no room for it.
    beacl_t* append_folder_acl(uint32_t folder_offset, uint32_t num_aces) noexcept;

private:
    orvane_be_header_t* h_;
    ImageView view_;
};

// ImageBuilder(sum).store_folder_acl(...).
e_membe_shm_err store_folder_acl(memsummary_t* sum, uint32_t folder_offset, const beacl_t* bacl, uint32_t size);

// find_fselem_fromname's answer for a path whose leading components a
// lookup has followed to the folder at `from` and answered SHM_MEMBE_OK
// for: the components of `rest` (the path's others, without a root
// component) are followed from there.
e_membe_shm_err find_fselem_below(const void* perm_map, uint32_t from, const path_array_t& rest, uint32_t* offset);

// The ACL that rules the folder at `offset`, read in place: the folder's
// own, or when that has no entries the nearest ancestor's that has some
// (the root's in any case), which is then inherited. Every entry's kind is
// checked, so a reader may take each as a user or a group entry. A damaged
// image answers SHM_MEMBE_ERR_MAP_CORRUPTION; `perm_map` null or not an
// image, SHM_MEMBE_ERR_BADARGS.
struct RulingAcl {
    const beacl_t* acl = nullptr;
    bool inherited = false;
};
e_membe_shm_err ruling_acl(const void* perm_map, uint32_t offset, RulingAcl& out);

// Which comparison decides two names that both hold non-ASCII bytes: Samba's
// multibyte comparison (the library and the daemon) or the C library's
// strncasecmp (the map inspector). Chosen once at process start-up.
enum class NameFallback { samba, c_library };
void set_name_fallback(NameFallback fallback);

// Labels of a permission mask: "RDWRDEL", "RDWR", "RDONLY" or "VIEWER_ONLY",
// then "NAVIGATE"; or "NOPERM" for 0. Returns how many of `out` it filled.
int mask_labels(uint32_t mask, const char* out[2]);

}  // namespace orvane::permmap
