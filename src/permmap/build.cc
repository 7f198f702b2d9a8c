// The building primitives: each appends one element to its section of an
// image under construction. They are driven by the data loader, one parser
// event at a time, so they keep no state of their own beyond the image.
//
// A load checks the image's header once, in the builder it appends through;
// each exported primitive makes a builder for its one element.
//
// An image's sections are sized from the size file, which may be wrong. Every
// primitive therefore checks the room left in its section (and in a child
// list, its slots) before writing, and answers SHM_MEMBE_ERR_NOMEM when the
// data exceeds the counts: no map location is left for the element. Bytes
// outside the section are never touched.
#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "permmap/image.h"

namespace orvane::permmap {
namespace {

// The header of the image being built, or null when the context holds no
// image or its header does not describe one that fits in `memsize` bytes.
orvane_be_header_t* writable_header(memsummary_t* sum)
{
    // The size is compared first because the header's fields may be read only if the buffer is
    // long enough to contain them.
    if (sum == nullptr || sum->membuf == nullptr || sum->memsize < ORVANE_BE_HEADER_SIZE)
        return nullptr;
    auto* h = static_cast<orvane_be_header_t*>(sum->membuf);
    if (!header_is_consistent(*h) || described_size(*h) > sum->memsize)
        return nullptr;
    return h;
}

// The sum is made in 64 bits: 0xFFFFFFF0 + 0x20 would wrap to 0x10 in 32 bits and seem to fit. An
// exact fit is accepted, so 96 used plus 4 fits a section of 100.
bool has_room(uint32_t next_free, uint64_t length, uint32_t section_size)
{
    return uint64_t{next_free} + length <= section_size;
}

// Takes two offsets: the section's start counts from the header, the element's from the start of
// its section. Elements refer to each other by the second kind, so these references do not depend
// on the address of the image.
unsigned char* section_at(orvane_be_header_t* h, uint32_t section_start, uint32_t offset)
{
    return reinterpret_cast<unsigned char*>(h) + section_start + offset;
}

// Elements handed out by the view are const; the builder owns the image.
template <typename T>
T* writable(const T* element)
{
    return const_cast<T*>(element);
}

}  // namespace

// A rejected header leaves h_ null, and the methods then answer with an error instead of writing.
// view_ is built from h_, so h_ has to be declared before it in the class. The fill counters live
// in the image's header, so a later builder continues where an earlier one stopped.
ImageBuilder::ImageBuilder(memsummary_t* sum) noexcept : h_(writable_header(sum)), view_(h_) {}

// Reserves the space through append_folder_acl, then copies the finished ACL over it. `size` must
// equal exactly what num_aces implies, so the copy fills the reserved bytes and no more.
e_membe_shm_err ImageBuilder::store_folder_acl(uint32_t folder_offset, const beacl_t* bacl, uint32_t size) noexcept
{
    if (h_ == nullptr || bacl == nullptr || size != BEACL_HEAD_SIZE + uint64_t{BEACE_SIZE} * bacl->num_aces) {
        OV_ERROR("%s(%d): Invalid arguments", __func__, __LINE__);
        return SHM_MEMBE_ERR_BADARGS;
    }
    // append_folder_acl returns null both for a bad folder and for a full section. Testing the
    // folder here first lets the null below mean lack of room.
    if (view_.folder(folder_offset) == nullptr) {
        OV_ERROR("%s(%d): Invalid fselem %u", __func__, __LINE__, folder_offset);
        return SHM_MEMBE_ERR_BADARGS;
    }
    beacl_t* target = append_folder_acl(folder_offset, bacl->num_aces);
    if (target == nullptr)
        return SHM_MEMBE_ERR_NOMEM;  // the folder is one: only room can lack
    // The copy also replaces the head that append_folder_acl has just written with the one from
    // `bacl`.
    std::memcpy(target, bacl, size);
    return SHM_MEMBE_OK;
}

// Reserves an ACL, writes its head and points the folder at it. The entries are not initialised:
// the caller must fill all num_aces of them. A second ACL for the same folder takes new space and
// replaces the link, while the first one's bytes stay used.
beacl_t* ImageBuilder::append_folder_acl(uint32_t folder_offset, uint32_t num_aces) noexcept
{
    orvane_be_header_t* h = h_;
    fs_elem_t* folder = h != nullptr ? writable(view_.folder(folder_offset)) : nullptr;
    if (folder == nullptr) {
        OV_ERROR("%s(%d): Invalid fselem %u", __func__, __LINE__, folder_offset);
        return nullptr;
    }
    const uint64_t size = BEACL_HEAD_SIZE + uint64_t{BEACE_SIZE} * num_aces;
    if (!has_room(h->next_free_acl, size, h->acl_size)) {
        OV_ERROR("%s(%d): no room for an ACL of %llu bytes (%u of %u used)", __func__, __LINE__,
                 static_cast<unsigned long long>(size), h->next_free_acl, h->acl_size);
        return nullptr;
    }
    auto* acl = reinterpret_cast<beacl_t*>(section_at(h, h->acl_offset, h->next_free_acl));
    acl->signature = ACLSIG;
    acl->num_aces = num_aces;
    folder->acl_offset = h->next_free_acl;
    // The narrowing loses nothing, because has_room has shown that the size fits within the 32-bit
    // acl_size.
    h->next_free_acl += static_cast<uint32_t>(size);
    return acl;
}

e_membe_shm_err store_folder_acl(memsummary_t* sum, uint32_t folder_offset, const beacl_t* bacl, uint32_t size)
{
    return ImageBuilder(sum).store_folder_acl(folder_offset, bacl, size);
}

// Appends a bare folder and returns its offset through `stelem`, which the later calls for its
// name and child list use to find it. The parent must already exist. The parent's child list is
// not touched here; add_to_parentlist enters the folder there.
e_membe_shm_err ImageBuilder::create_fselem(jsonstack_t* stelem, uint32_t parent_offset) noexcept
{
    orvane_be_header_t* h = h_;
    if (h == nullptr) {
        OV_ERROR("%s(%d): Invalid memsummary", __func__, __LINE__);
        return SHM_MEMBE_ERR_BADARGS;
    }
    if (stelem == nullptr) {
        OV_ERROR("%s(%d): Null stelem ", __func__, __LINE__);
        return SHM_MEMBE_ERR_BADARGS;
    }

    const bool root = parent_offset == FSELEM_ROOT_OFFSET;
    // A counter of 0 means that no folder exists yet. The root must therefore be created first,
    // and it lands at offset 0.
    if (root && h->next_free_fselem != 0) {
        OV_ERROR("%s(%d): root already created", __func__, __LINE__);
        return SHM_MEMBE_ERR_BADARGS;
    }
    if (!root && view_.folder(parent_offset) == nullptr) {
        OV_ERROR("%s(%d): Invalid parent fselem %u", __func__, __LINE__, parent_offset);
        return SHM_MEMBE_ERR_BADARGS;
    }
    if (!has_room(h->next_free_fselem, FSELEM_SIZE, h->fselem_size)) {
        OV_ERROR("%s(%d): no room for another folder (%u of %u bytes used)", __func__, __LINE__,
                 h->next_free_fselem, h->fselem_size);
        return SHM_MEMBE_ERR_NOMEM;
    }

    const uint32_t offset = h->next_free_fselem;
    auto* folder = reinterpret_cast<fs_elem_t*>(section_at(h, h->fselem_offset, offset));
    // Clears the flags and the links to name, ACL and child list, so the folder does not inherit
    // values from whatever the buffer held.
    std::memset(folder, 0, sizeof *folder);
    folder->signature = FSELEMSIG;
    folder->parent_offset = parent_offset;
    h->next_free_fselem += FSELEM_SIZE;

    // `stelem` is changed only on success; create_nameelem accepts it only with this type.
    stelem->stetype = STELEM_TYPE_FSELEM;
    stelem->jsonoffset = offset;
    return SHM_MEMBE_OK;
}

// Copies namelen bytes and adds the terminator itself, so `name` need not be terminated. The
// folder must have been created first through the same `stelem`.
e_membe_shm_err ImageBuilder::create_nameelem(unsigned int namelen, const char* name, jsonstack_t* stelem) noexcept
{
    if (name == nullptr || namelen == 0) {
        OV_ERROR("%s(%d):Invalid name parameters", __func__, __LINE__);
        return SHM_MEMBE_ERR_BADARGS;
    }
    if (stelem == nullptr) {
        OV_ERROR("%s(%d): Invalid stelem", __func__, __LINE__);
        return SHM_MEMBE_ERR_BADARGS;
    }
    orvane_be_header_t* h = h_;
    if (h == nullptr) {
        OV_ERROR("%s(%d): Invalid memsummary", __func__, __LINE__);
        return SHM_MEMBE_ERR_BADARGS;
    }
    // name_len is a 16-bit field: 65535 still fits, but 65536 would be stored as 0.
    if (namelen > UINT16_MAX) {
        OV_ERROR("%s(%d): name of %u bytes is longer than a name element holds", __func__, __LINE__, namelen);
        return SHM_MEMBE_ERR_BADARGS;
    }
    // The type is tested before jsonoffset is used, since the offset is taken as a folder's only
    // for a folder element.
    fs_elem_t* folder = stelem->stetype == STELEM_TYPE_FSELEM ? writable(view_.folder(stelem->jsonoffset)) : nullptr;
    if (folder == nullptr) {
        OV_ERROR("%s(%d): Invalid stelem", __func__, __LINE__);
        return SHM_MEMBE_ERR_BADARGS;
    }
    // One byte more than the name is reserved for the terminator: a name of 5 bytes takes the head
    // plus 6, while name_len stays 5.
    const uint64_t length = uint64_t{NAMEELEM_HEAD_SIZE} + namelen + 1;
    if (!has_room(h->next_free_nameelem, length, h->nameelem_size)) {
        OV_ERROR("%s(%d): no room for a name of %u bytes (%u of %u used)", __func__, __LINE__, namelen,
                 h->next_free_nameelem, h->nameelem_size);
        return SHM_MEMBE_ERR_NOMEM;
    }

    const uint32_t offset = h->next_free_nameelem;
    auto* elem = reinterpret_cast<name_elem_t*>(section_at(h, h->nameelem_offset, offset));
    elem->name_len = static_cast<uint16_t>(namelen);
    elem->reserved[0] = elem->reserved[1] = 0;
    elem->signature = NAMESIG;
    // make_index in child_index.cc sorts the children of wide folders by this stored value without
    // computing it again. A change of hash function must reach the lookups as well, or names in
    // existing images would no longer be found.
    elem->hashval = permbe_fname_hash(name, static_cast<int>(namelen));
    std::memcpy(elem->name, name, namelen);
    elem->name[namelen] = '\0';
    if (orvane::log::enabled(10))
        std::printf("--------> Name %s hahsval %u \n", elem->name, elem->hashval);

    folder->name_elem_offset = offset;
    h->next_free_nameelem += static_cast<uint32_t>(length);
    return SHM_MEMBE_OK;
}

// Reserves a list whose capacity is fixed at numchildren, and links it to the folder. Slots are
// filled later by add_to_parentlist. With 0 children the list is just a head and counts as full
// from the start.
e_membe_shm_err ImageBuilder::create_child_list(unsigned int numchildren, jsonstack_t* stelem) noexcept
{
    orvane_be_header_t* h = h_;
    if (h == nullptr) {
        OV_ERROR("Invalid memsummary");
        return SHM_MEMBE_ERR_BADARGS;
    }
    if (stelem == nullptr) {
        OV_ERROR("Invalid stelem");
        return SHM_MEMBE_ERR_BADARGS;
    }
    fs_elem_t* folder = writable(view_.folder(stelem->jsonoffset));
    if (folder == nullptr) {
        OV_ERROR("%s(%d): Invalid fselem %u", __func__, __LINE__, stelem->jsonoffset);
        return SHM_MEMBE_ERR_BADARGS;
    }
    // The ull suffix forces 64-bit arithmetic: 4 times 0x40000000 children would wrap to 0 in 32
    // bits and pass the room check.
    const uint64_t length = CHILD_LIST_HEAD_SIZE + 4ull * numchildren;
    if (!has_room(h->next_free_list, length, h->list_size)) {
        OV_ERROR("%s(%d): no room for a list of %u children (%u of %u bytes used)", __func__, __LINE__,
                 numchildren, h->next_free_list, h->list_size);
        return SHM_MEMBE_ERR_NOMEM;
    }

    const uint32_t offset = h->next_free_list;
    auto* list = reinterpret_cast<child_list_t*>(section_at(h, h->list_offset, offset));
    list->signature = LISTSIG;
    list->num_children = numchildren;
    // next_index counts the slots filled so far, as opposed to num_children, which is the
    // capacity.
    list->next_index = 0;
    std::memset(list->children_offsets, 0, 4ull * numchildren);
    folder->clist_offset = offset;
    h->next_free_list += static_cast<uint32_t>(length);
    return SHM_MEMBE_OK;
}

// Enters the child in the next slot of the parent's list, so children keep the order of the calls.
// The parent needs its list from create_child_list beforehand. A child added twice takes two
// slots.
e_membe_shm_err ImageBuilder::add_to_parentlist(jsonstack_t* child_stelem, uint32_t parent_offset) noexcept
{
    orvane_be_header_t* h = h_;
    if (h == nullptr) {
        OV_ERROR("Invalid memsummary");
        return SHM_MEMBE_ERR_BADARGS;
    }
    if (child_stelem == nullptr) {
        OV_ERROR("Invalid stelem");
        return SHM_MEMBE_ERR_BADARGS;
    }
    const fs_elem_t* parent = view_.folder(parent_offset);
    fs_elem_t* child = writable(view_.folder(child_stelem->jsonoffset));
    if (parent == nullptr || child == nullptr) {
        OV_ERROR("%s(%d): Invalid fselem parent %u child %u", __func__, __LINE__, parent_offset,
                 child_stelem->jsonoffset);
        return SHM_MEMBE_ERR_BADARGS;
    }
    if (parent->flags & FSELEM_FLAG_NOCHILDREN) {
        OV_ERROR("%s(%d): folder %u was announced without subfolders", __func__, __LINE__, parent_offset);
        return SHM_MEMBE_ERR_LISTERR;
    }
    child_list_t* list = writable(view_.child_list(parent->clist_offset));
    if (list == nullptr) {
        OV_ERROR("%s(%d): Invalid child list of fselem %u", __func__, __LINE__, parent_offset);
        return SHM_MEMBE_ERR_BADARGS;
    }
    // With 3 slots, next_index values 0, 1 and 2 are accepted and a fourth child is refused.
    // Writing it would run into whatever follows the list.
    if (list->next_index >= list->num_children) {
        OV_ERROR("%s(%d): child list of fselem %u is full (%u slots)", __func__, __LINE__, parent_offset,
                 list->num_children);
        return SHM_MEMBE_ERR_NOMEM;
    }

    // All checks are behind us, so a refused call changes neither folder nor list. The slot must
    // be written before next_index moves on.
    list->children_offsets[list->next_index] = child_stelem->jsonoffset;
    list->next_index++;
    // Sets the upward link to the same parent, replacing the one given to create_fselem, so that
    // both directions agree.
    child->parent_offset = parent_offset;
    return SHM_MEMBE_OK;
}

}  // namespace orvane::permmap

using namespace orvane::permmap;

extern "C" {

// A null or unusable `msum` needs no test here: the builder keeps a null header and its method
// returns SHM_MEMBE_ERR_BADARGS.
ORVANE_API e_membe_shm_err create_fselem(memsummary_t* msum, jsonstack_t* stelem, uint32_t parent_offset) noexcept
{
    return ImageBuilder(msum).create_fselem(stelem, parent_offset);
}

ORVANE_API e_membe_shm_err create_nameelem(memsummary_t* sum, unsigned int namelen, const char* name,
                                           jsonstack_t* stelem) noexcept
{
    return ImageBuilder(sum).create_nameelem(namelen, name, stelem);
}

ORVANE_API e_membe_shm_err create_child_list(memsummary_t* sum, unsigned int numchildren, jsonstack_t* stelem) noexcept
{
    return ImageBuilder(sum).create_child_list(numchildren, stelem);
}

// Works after create_child_list in a separate call, although each call has its own builder,
// because the list and its next_index are kept in the image.
ORVANE_API e_membe_shm_err add_to_parentlist(memsummary_t* sum, jsonstack_t* child_stelem, uint32_t parent_offset) noexcept
{
    return ImageBuilder(sum).add_to_parentlist(child_stelem, parent_offset);
}

}  // extern "C"
