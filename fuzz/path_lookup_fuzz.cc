// Arbitrary bytes as a share path: split, look up in a small image, and take
// the effective ACL of whatever folder the lookup answers with. A verdict
// looks a path up below the folder its parent led to when the parent is a
// folder of the map: that must answer as the walk from the root does, and
// the path's parent and last name must split into the path's components.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/path_text.h"
#include "orvane/perm_utils.h"
#include "permmap/image.h"
#include "permmap/path_parts.h"
#include "tree_image.h"

namespace {

bool same_component(const path_elems_t& a, const path_elems_t& b)
{
    return a.len == b.len && a.hashval == b.hashval && std::memcmp(a.name_elem, b.name_elem, a.len) == 0;
}

// The path looked up below its parent's folder, as the verdict does.
void check_below_parent(const void* image, const char* path, e_membe_shm_err whole, uint32_t whole_offset)
{
    const std::string_view above = orvane::parent_of(path);
    const std::string parent(above.empty() ? "/" : above);
    const char* last = path + above.size();
    while (*last == '/')
        ++last;
    const orvane::permmap::PathParts all(path, std::strlen(path));
    const orvane::permmap::PathParts head(parent.c_str(), parent.size());
    const orvane::permmap::PathParts tail(last, std::strlen(last));
    if (all.array() == nullptr || head.array() == nullptr || tail.array() == nullptr)
        return;
    uint32_t parent_offset = 0;
    if (find_fselem_fromname(image, head.array(), &parent_offset) != SHM_MEMBE_OK)
        return;
    const path_array_t& a = *all.array();
    const path_array_t& h = *head.array();
    const path_array_t& t = *tail.array();
    if (h.num_elems + t.num_elems != a.num_elems)
        std::abort();
    for (uint32_t i = 0; i < a.num_elems; ++i)
        if (!same_component(*a.elems[i], i < h.num_elems ? *h.elems[i] : *t.elems[i - h.num_elems]))
            std::abort();
    uint32_t offset = 0;
    const e_membe_shm_err below = orvane::permmap::find_fselem_below(image, parent_offset, t, &offset);
    if (below != whole || offset != whole_offset)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static orvane::test::TreeImage image(orvane::test::sample_share_tree());
    if (size == 0 || size > 8192)
        return 0;
    path_array_t* parts = nullptr;
    get_path_elem_smb4(reinterpret_cast<const char*>(data), static_cast<unsigned>(size), &parts);
    if (parts == nullptr)
        return 0;
    uint32_t offset = 0;
    e_membe_shm_err ret = find_fselem_fromname(image.data(), parts, &offset);
    if (ret != SHM_MEMBE_OK && ret != SHM_MEMBE_OK_NAMEREMAPPED)
        std::abort();  // the image is sound: only a found folder may come back
    orvane_acl_t* acl = nullptr;
    if (get_nonempty_orvaneacl_fromfselemoffset(image.data(), offset, &acl) != SHM_MEMBE_OK)
        std::abort();
    free_orvane_acl(acl);
    std::free(acl);
    cleanup_path_array_smb4(&parts);

    const std::string text(reinterpret_cast<const char*>(data), size);
    if (text.find('\0') == std::string::npos)
        check_below_parent(image.data(), text.c_str(), ret, offset);
    return 0;
}
