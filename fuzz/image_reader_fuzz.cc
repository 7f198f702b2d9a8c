// Arbitrary bytes as a permission map image: every reader must answer with a
// result code, never read outside the bytes the header describes, and never
// loop. Images whose header describes more bytes than were given are skipped:
// the callers check that before handing an image on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "orvane/perm_utils.h"
#include "permmap/image.h"

namespace {

const char* const kPaths[] = {"/", "/Shared", "/Shared/Docs/Deep/Leaf/x", "Private/jdoe", "/a/b/c/d/e/f/g/h"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < sizeof(orvane_be_header_t) || size > (1u << 20))
        return 0;
    // An exact-size copy, so that AddressSanitizer sees any read past the end.
    std::vector<uint8_t> image(data, data + size);
    orvane::permmap::ImageView view(image.data());
    if (!view.valid() || orvane::permmap::described_size(view.header()) > size)
        return 0;

    for (const char* path : kPaths) {
        path_array_t* parts = nullptr;
        get_path_elem_smb4(path, static_cast<unsigned>(std::strlen(path)), &parts);
        uint32_t offset = 0;
        find_fselem_fromname(image.data(), parts, &offset);
        cleanup_path_array_smb4(&parts);
    }
    const uint32_t folders = view.folder_capacity();
    for (uint32_t i = 0; i < folders && i < 256; ++i) {
        orvane_acl_t* acl = nullptr;
        if (get_nonempty_orvaneacl_fromfselemoffset(image.data(), i * FSELEM_SIZE, &acl) == SHM_MEMBE_OK) {
            free_orvane_acl(acl);
            std::free(acl);
        }
    }
    return 0;
}
