// Arbitrary bytes as a data file, loaded into an image of fixed counts: the
// loader never writes outside the image (AddressSanitizer watches its
// edges), keeps every section's next-free offset within the section, and
// leaves an image the readers can walk without faults.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "orvane/permmap_load.h"
#include "permmap/data_loader.h"
#include "permmap/image.h"

static std::FILE* g_sink;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_sink = std::fopen("/dev/null", "w");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    memsummary_t sum{};
    sum.total_fselems = 48;
    sum.total_aces = 160;
    sum.total_namelen = 768;
    estimate_shmbe_size(&sum);
    std::vector<unsigned char> image(sum.memsize);
    sum.membuf = image.data();
    if (init_shmbe(&sum) != SHM_MEMBE_OK)
        std::abort();

    std::FILE* in = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (in == nullptr)
        return 0;
    orvane::permmap::load_data_file(&sum, in, g_sink);
    std::fclose(in);

    const auto& h = *static_cast<const orvane_be_header_t*>(sum.membuf);
    if (sum.sth.totalelems != 0 || h.next_free_fselem > h.fselem_size || h.next_free_nameelem > h.nameelem_size ||
        h.next_free_acl > h.acl_size || h.next_free_list > h.list_size)
        std::abort();

    for (const char* path : {"/", "/Shared/Docs", "Private/jdoe/x", "/a/b/c/d/e/f/g/h/i/j/k/l/m"}) {
        path_array_t* parts = nullptr;
        get_path_elem_smb4(path, static_cast<unsigned>(std::strlen(path)), &parts);
        uint32_t offset = 0;
        const e_membe_shm_err found = find_fselem_fromname(sum.membuf, parts, &offset);
        if (found == SHM_MEMBE_OK || found == SHM_MEMBE_OK_NAMEREMAPPED) {
            orvane_acl_t* acl = nullptr;
            if (get_nonempty_orvaneacl_fromfselemoffset(sum.membuf, offset, &acl) == SHM_MEMBE_OK) {
                free_orvane_acl(acl);
                std::free(acl);
            }
        }
        cleanup_path_array_smb4(&parts);
    }
    walk_tree(&h, orvane::permmap::ImageView(sum.membuf).folder(0), 0);
    return 0;
}
