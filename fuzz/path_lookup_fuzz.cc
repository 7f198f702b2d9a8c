// Arbitrary bytes as a share path: split, look up in a small image, and take
// the effective ACL of whatever folder the lookup answers with.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "orvane/perm_utils.h"
#include "tree_image.h"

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
    return 0;
}
