// Path lookup and ACL retrieval over a finished image.
//
// The lookup descends from the root one component at a time, trying each
// child in slot order and comparing hash and length before any text; in a
// wide folder of the map in force, only the children whose hash is the
// component's are tried (child_index.cc). A child whose name matches the
// component byte for byte wins; otherwise the first child whose name
// matches it without regard to case does, for clients that spell a name
// differently (two folders whose names differ only in case each keep their
// own entries). It allocates nothing, but for a wide folder's index. A path
// that runs past the deepest folder the map knows answers
// SHM_MEMBE_OK_NAMEREMAPPED with that folder: the caller takes its ACL as
// inherited. A folder without subfolders always answers that way.
//
// These readers run inside Samba workers. A damaged element (bad signature,
// an offset outside its section, a parent chain that loops) fails the call
// with SHM_MEMBE_ERR_MAP_CORRUPTION rather than stopping the process.
#include <strings.h>

#include <atomic>
#include <cstring>

#include "common/log.h"
#include "common/precondition.h"
#include "orvane/orvane_utils.h"
#include "permmap/child_index.h"
#include "permmap/image.h"

namespace orvane::permmap {
namespace {

std::atomic<NameFallback> g_fallback{NameFallback::samba};

// How a stored name matches a path component.
enum class NameMatch { none, caseless, exact };

bool same_name(const name_elem_t& stored, const path_elems_t& comp)
{
    const int len = static_cast<int>(comp.len);
    int res = orvane_strncasecmp(stored.name, comp.name_elem, len);
    OV_TRACE("orvane_strncasecmp strcmpres %d", res);
    if (res == 0)
        return true;
    if (res != 2)
        return false;

    if (g_fallback.load(std::memory_order_relaxed) == NameFallback::c_library) {
        res = strncasecmp(stored.name, comp.name_elem, comp.len);
        OV_TRACE("strncasecmp strcmpres %d", res);
        return res == 0;
    }
    res = strncasecmp_m_wrapper(stored.name, comp.name_elem, comp.len);
    OV_TRACE("StrnCaseCmp strcmpres %d", res);
    if (res == 0)
        return true;
    res = std::memcmp(stored.name, comp.name_elem, comp.len);
    OV_TRACE("memcmp strcmpres %d", res);
    return res == 0;
}

NameMatch match_name(const name_elem_t& stored, const path_elems_t& comp)
{
    if (stored.hashval != comp.hashval || stored.name_len != comp.len)
        return NameMatch::none;
    if (std::memcmp(stored.name, comp.name_elem, comp.len) == 0)
        return NameMatch::exact;
    return same_name(stored, comp) ? NameMatch::caseless : NameMatch::none;
}

e_membe_shm_err corrupted(const char* what, uint32_t offset)
{
    OV_ERROR("Corrupted map: invalid %s at offset %u", what, offset);
    return SHM_MEMBE_ERR_MAP_CORRUPTION;
}

// The answer of the lookup once it stops at `offset`, after the final check
// of the folder it reports.
e_membe_shm_err finish(const ImageView& view, uint32_t offset, e_membe_shm_err result)
{
    const fs_elem_t* folder = view.folder(offset);
    const name_elem_t* name = folder != nullptr ? view.name(folder->name_elem_offset) : nullptr;
    if (name == nullptr)
        return corrupted("folder", offset);
    OV_TRACE("Matched name %s", name->name);
    return result;
}

bool is_root_component(const path_elems_t& comp) { return comp.len == 1 && comp.name_elem[0] == '/'; }

// Follows the components [next, end) of `path` down from the folder at
// *offset, whose child list `from` is at `list_offset`, leaving *offset at
// the deepest folder reached: the walk of find_fselem_fromname.
e_membe_shm_err descend(const ImageView& view, uint32_t list_offset, const child_list_t& from,
                        const path_array_t& path, uint32_t next, uint32_t* offset)
{
    const child_list_t* list = &from;
    for (; next < path.num_elems; ++next) {
        const path_elems_t& comp = *path.elems[next];
        const fs_elem_t* match = nullptr;
        uint32_t match_offset = 0;
        bool exact = false;
        // Tries the child whose folder element is at `child_offset`, and
        // whose name is `known_name` when the caller has it; false when the
        // image is damaged there.
        const auto consider = [&](uint32_t child_offset, const name_elem_t* known_name) {
            const fs_elem_t* child = view.folder(child_offset);
            if (child == nullptr) {
                corrupted("folder", child_offset);
                return false;
            }
            const name_elem_t* name = known_name != nullptr ? known_name : view.name(child->name_elem_offset);
            if (name == nullptr) {
                corrupted("name", child->name_elem_offset);
                return false;
            }
            const NameMatch how = match_name(*name, comp);
            if (how == NameMatch::none || (how == NameMatch::caseless && match != nullptr))
                return true;
            match = child;
            match_offset = child_offset;
            exact = how == NameMatch::exact;
            OV_TRACE("Found match cnelem %s and pelem %s", name->name, comp.name_elem);
            return true;
        };
        if (const IndexedChildren candidates = indexed_children(view, list_offset, *list, comp.hashval);
            candidates.indexed) {
            for (size_t i = 0; i < candidates.children.size() && !exact; ++i) {
                const IndexedChild& c = candidates.children[i];
                if (!consider(c.child_offset, view.name(c.name_offset)))
                    return SHM_MEMBE_ERR_MAP_CORRUPTION;
            }
        } else {
            for (uint32_t slot = 0; slot < list->num_children && !exact; ++slot)
                if (!consider(list->children_offsets[slot], nullptr))
                    return SHM_MEMBE_ERR_MAP_CORRUPTION;
        }
        if (match == nullptr)
            return finish(view, *offset, SHM_MEMBE_OK_NAMEREMAPPED);
        *offset = match_offset;
        if (match->flags & FSELEM_FLAG_NOCHILDREN)
            return finish(view, *offset, SHM_MEMBE_OK_NAMEREMAPPED);
        list_offset = match->clist_offset;
        list = view.child_list(list_offset);
        if (list == nullptr)
            return corrupted("child list", list_offset);
    }
    return finish(view, *offset, SHM_MEMBE_OK);
}

}  // namespace

void set_name_fallback(NameFallback fallback) { g_fallback.store(fallback, std::memory_order_relaxed); }

e_membe_shm_err find_fselem_below(const void* perm_map, uint32_t from, const path_array_t& rest, uint32_t* offset)
{
    *offset = from;
    ImageView view(perm_map);
    if (!view.valid()) {
        OV_ERROR("Corrupted map ");
        return SHM_MEMBE_ERR_BADARGS;
    }
    const fs_elem_t* folder = view.folder(from);
    if (folder == nullptr)
        return corrupted("folder", from);
    if (rest.num_elems == 0 || (folder->flags & FSELEM_FLAG_NOCHILDREN))
        return finish(view, from, rest.num_elems == 0 ? SHM_MEMBE_OK : SHM_MEMBE_OK_NAMEREMAPPED);
    const child_list_t* list = view.child_list(folder->clist_offset);
    if (list == nullptr)
        return corrupted("child list", folder->clist_offset);
    return descend(view, folder->clist_offset, *list, rest, 0, offset);
}

e_membe_shm_err ruling_acl(const void* perm_map, uint32_t offset, RulingAcl& out)
{
    out = RulingAcl{};
    if (perm_map == nullptr) {
        OV_ERROR("Invalid perm map");
        return SHM_MEMBE_ERR_BADARGS;
    }
    ImageView view(perm_map);
    if (!view.valid()) {
        OV_ERROR("Corrupted map ");
        return SHM_MEMBE_ERR_BADARGS;
    }

    const fs_elem_t* folder = view.folder(offset);
    uint32_t folder_offset = offset;
    bool inherited = false;
    // Each step goes one level up; more steps than folders means a loop.
    for (uint32_t steps = 0; steps <= view.folder_capacity(); ++steps) {
        if (folder == nullptr)
            return corrupted("folder", folder_offset);
        const beacl_t* acl = view.acl(folder->acl_offset);
        if (acl == nullptr)
            return corrupted("ACL", folder->acl_offset);
        if (folder->flags & FSELEM_FLAG_ROOT) {
            OV_LOG(2, "%s(%d) : reached root", __func__, __LINE__);
        } else if (acl->num_aces != 0) {
            OV_LOG(2, "%s(%d) : num_aces %d", __func__, __LINE__, static_cast<int>(acl->num_aces));
        } else {
            folder_offset = folder->parent_offset;
            folder = view.folder(folder_offset);
            inherited = true;
            continue;
        }
        for (uint32_t i = 0; i < acl->num_aces; ++i) {
            if (acl->aces[i].idtype != IDTYPE_UID && acl->aces[i].idtype != IDTYPE_GID) {
                OV_ERROR("Invalid trustee type %d", static_cast<int>(acl->aces[i].idtype));
                return SHM_MEMBE_ERR_MAP_CORRUPTION;
            }
        }
        out.acl = acl;
        out.inherited = inherited;
        return SHM_MEMBE_OK;
    }
    return corrupted("parent chain", offset);
}

}  // namespace orvane::permmap

using namespace orvane::permmap;

extern "C" {

ORVANE_API e_membe_shm_err find_fselem_fromname(const void* perm_map, const path_array_t* path, uint32_t* offset) noexcept
{
    OV_PRECONDITION(offset != nullptr);
    *offset = 0;
    if (perm_map == nullptr) {
        OV_ERROR("NULL perm map");
        return SHM_MEMBE_ERR_MAP_CORRUPTION;
    }
    if (path == nullptr) {
        OV_ERROR("Null file path ");
        return SHM_MEMBE_ERR_BADARGS;
    }
    ImageView view(perm_map);
    if (!view.valid()) {
        OV_ERROR("Corrupted map ");
        return SHM_MEMBE_ERR_BADARGS;
    }

    const fs_elem_t* root = view.folder(0);
    const name_elem_t* root_name = root != nullptr ? view.name(root->name_elem_offset) : nullptr;
    if (root_name == nullptr || root->parent_offset != FSELEM_ROOT_OFFSET2 || ImageView::text(*root_name) != "/")
        return corrupted("root", 0);
    const child_list_t* list = view.child_list(root->clist_offset);
    if (list == nullptr)
        return corrupted("root child list", root->clist_offset);

    uint32_t next = 0;
    if (path->num_elems > 0 && is_root_component(*path->elems[0]))
        next = 1;
    if (next == path->num_elems || (root->flags & FSELEM_FLAG_NOCHILDREN))
        return finish(view, 0, SHM_MEMBE_OK_NAMEREMAPPED);

    return descend(view, root->clist_offset, *list, *path, next, offset);
}

ORVANE_API e_membe_shm_err get_bacl_fromfselem(const void* perm_map, uint32_t offset, const beacl_t** beacl) noexcept
{
    OV_PRECONDITION(beacl != nullptr);
    *beacl = nullptr;
    ImageView view(perm_map);
    if (!view.valid()) {
        OV_ERROR("Invalid perm map");
        return SHM_MEMBE_ERR_BADARGS;
    }
    const fs_elem_t* folder = view.folder(offset);
    if (folder == nullptr)
        return corrupted("folder", offset);
    const beacl_t* acl = view.acl(folder->acl_offset);
    if (acl == nullptr)
        return corrupted("ACL", folder->acl_offset);
    *beacl = acl;
    return SHM_MEMBE_OK;
}

ORVANE_API e_membe_shm_err get_orvaneacl_fromfselemoffset(const void* perm_map, uint32_t offset, orvane_acl_t** eacl) noexcept
{
    OV_PRECONDITION(eacl != nullptr && *eacl == nullptr);
    const beacl_t* bacl = nullptr;
    e_membe_shm_err ret = get_bacl_fromfselem(perm_map, offset, &bacl);
    if (ret != SHM_MEMBE_OK)
        return ret;
    return membuf_2_ACL(bacl, ORVANE_ACL_VERSION, ORVANE_ACE_EXPLICIT, eacl);
}

ORVANE_API e_membe_shm_err get_nonempty_orvaneacl_fromfselemoffset(const void* perm_map, uint32_t offset,
                                                                   orvane_acl_t** eacl) noexcept
{
    OV_PRECONDITION(eacl != nullptr && *eacl == nullptr);
    RulingAcl ruling;
    if (const e_membe_shm_err ret = ruling_acl(perm_map, offset, ruling); ret != SHM_MEMBE_OK)
        return ret;
    return membuf_2_ACL(ruling.acl, ORVANE_ACL_VERSION, ruling.inherited ? ORVANE_ACE_INHERITED : ORVANE_ACE_EXPLICIT,
                        eacl);
}

}  // extern "C"
