// Walks the map in force below one folder, looking for a non-empty ACL. A
// folder that is not in the map (only an ancestor of it is) has nothing of
// its own and nothing below it. The walk visits each element once, so a
// damaged map cannot make it loop.
#include "enforce/own_entries.h"

#include <cstring>
#include <vector>

#include "common/log.h"
#include "orvane/perm_utils.h"
#include "permmap/image.h"
#include "snapshot/snapshot.h"

namespace orvane::enforce {

OwnEntries folder_tree_entries(const char* path)
{
    const void* map = snapshot::current().map;
    if (map == nullptr || path == nullptr)
        return OwnEntries::unknown;
    path_array_t* parts = nullptr;
    get_path_elem_smb4(path, static_cast<unsigned>(std::strlen(path)), &parts);
    if (parts == nullptr)
        return OwnEntries::unknown;
    uint32_t start = 0;
    const e_membe_shm_err found = find_fselem_fromname(map, parts, &start);
    cleanup_path_array_smb4(&parts);
    if (found == SHM_MEMBE_OK_NAMEREMAPPED)
        return OwnEntries::none;
    if (found != SHM_MEMBE_OK)
        return OwnEntries::unknown;

    const permmap::ImageView view(map);
    std::vector<bool> seen(view.folder_capacity(), false);
    std::vector<uint32_t> todo{start};
    while (!todo.empty()) {
        const uint32_t offset = todo.back();
        todo.pop_back();
        const fs_elem_t* f = view.folder(offset);
        if (f == nullptr || seen[offset / FSELEM_SIZE])
            continue;
        seen[offset / FSELEM_SIZE] = true;
        const beacl_t* acl = view.acl(f->acl_offset);
        if (acl != nullptr && acl->num_aces > 0) {
            OV_LOG(2, "%s: %s holds folders with permissions of their own", __func__, path);
            return OwnEntries::some;
        }
        const child_list_t* list = (f->flags & FSELEM_FLAG_NOCHILDREN) ? nullptr : view.child_list(f->clist_offset);
        for (uint32_t slot = 0; list != nullptr && slot < list->num_children; ++slot)
            if (list->children_offsets[slot] != 0)
                todo.push_back(list->children_offsets[slot]);
    }
    return OwnEntries::none;
}

}  // namespace orvane::enforce
