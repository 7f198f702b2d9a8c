// The map inspector's two prints, over the bytes of a map file: the header
// summary with the folder tree, and the effective ACL of one path. Both stop
// with a message on a damaged map; neither reads outside the bytes given.
#include "tools/mapinspect_print.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "orvane/perm_utils.h"
#include "permmap/image.h"

namespace orvane::tools {

// True when the readers may walk the image: its header is sound and its
// sections lie within the bytes read.
namespace {

bool image_is_walkable(const std::vector<unsigned char>& bytes)
{
    const auto& h = *reinterpret_cast<const orvane_be_header_t*>(bytes.data());
    if (!orvane::permmap::header_is_consistent(h) || orvane::permmap::described_size(h) > bytes.size()) {
        std::printf("Corrupted map: the header does not describe this file\n");
        return false;
    }
    return true;
}

}  // namespace

int print_map_tree(const std::vector<unsigned char>& bytes)
{
    const auto& h = *reinterpret_cast<const orvane_be_header_t*>(bytes.data());
    std::printf("Summary\n");
    std::printf("Map name %.*s\n", MAXMAP_NAMELEN, h.mapname);
    std::printf("next map %.*s\n", 32, h.nextmap);
    std::printf("Generation number %lu\n", static_cast<unsigned long>(h.generationnum));
    std::printf("Time stamp %lu\n", static_cast<unsigned long>(h.timestamp));
    std::printf("Total filesystem elems %u\n", h.total_fselems);
    std::printf("Total ACEs %u\n", h.total_aces);
    std::printf("Total lists %u\n", h.total_lists);
    std::printf("Fselem offset %u\n", h.fselem_offset);
    std::printf("Fselem size %u\n", h.fselem_size);
    std::printf("Next free fselem  %u\n", h.next_free_fselem);
    std::printf("Name elem offser %u\n", h.nameelem_offset);
    std::printf("Name eleem size %u\n", h.nameelem_size);
    std::printf("Next free nameelem %u\n", h.next_free_nameelem);
    std::printf("Acl offset %u\n", h.acl_offset);
    std::printf("ACL size %u\n", h.acl_size);
    std::printf("Next free ACL %u\n", h.next_free_acl);
    std::printf("List offset %u\n", h.list_offset);
    std::printf("List size %u\n", h.list_size);
    std::printf("Next free list %u\n", h.next_free_list);
    std::printf("Signature %u\n", h.signature);
    if (!image_is_walkable(bytes))
        return kInspectFailed;

    // Depth first, children in slot order. An unfilled slot holds 0, the
    // root, which is never anybody's child; each folder is printed once, so
    // a damaged map cannot make the walk loop.
    orvane::permmap::ImageView view(bytes.data());
    std::vector<bool> printed(view.folder_capacity(), false);
    std::vector<std::pair<uint32_t, int>> todo{{0, 0}};
    while (!todo.empty()) {
        auto [offset, depth] = todo.back();
        todo.pop_back();
        const fs_elem_t* f = view.folder(offset);
        const name_elem_t* name = f != nullptr ? view.name(f->name_elem_offset) : nullptr;
        const child_list_t* list = f != nullptr ? view.child_list(f->clist_offset) : nullptr;
        if (f == nullptr || name == nullptr || list == nullptr) {
            std::printf("Corrupted map: invalid folder at offset %u\n", offset);
            return kInspectFailed;
        }
        if (printed[offset / FSELEM_SIZE])
            continue;
        printed[offset / FSELEM_SIZE] = true;
        std::printf("%s %.*s\n", std::string(static_cast<size_t>(depth) + 1, '+').c_str(),
                    static_cast<int>(name->name_len), name->name);
        std::printf("|\n");
        if (f->flags & FSELEM_FLAG_NOCHILDREN)
            continue;
        for (uint32_t slot = list->num_children; slot-- > 0;) {
            const uint32_t child = list->children_offsets[slot];  // packed: copy, never bind
            if (child != 0)
                todo.emplace_back(child, depth + 1);
        }
    }
    return 0;
}

int print_path_acl(const std::vector<unsigned char>& bytes, const char* path)
{
    if (!image_is_walkable(bytes))
        return kInspectFailed;
    path_array_t* parts = get_path_elem(path, static_cast<unsigned>(std::strlen(path)));
    if (parts == nullptr) {
        std::printf("Invalid path\n");
        return kInspectFailed;
    }
    uint32_t offset = 0;
    const e_membe_shm_err found = find_fselem_fromname(bytes.data(), parts, &offset);
    cleanup_path_array(parts);
    std::free(parts);
    if (found != SHM_MEMBE_OK && found != SHM_MEMBE_OK_NAMEREMAPPED) {
        std::printf("Cannot find path in permission map %d\n", found);
        return kInspectFailed;
    }
    orvane_acl_t* acl = nullptr;
    if (get_nonempty_orvaneacl_fromfselemoffset(bytes.data(), offset, &acl) != SHM_MEMBE_OK || acl == nullptr) {
        std::printf("Null acl \n");
        return kInspectFailed;
    }
    if (found == SHM_MEMBE_OK_NAMEREMAPPED)
        set_inheritance_flag(acl, ORVANE_ACE_INHERITED);
    std::printf("Effective ACL for %s: \n", path);
    print_acl(acl);
    free_orvane_acl(acl);
    std::free(acl);
    return 0;
}

}  // namespace orvane::tools
