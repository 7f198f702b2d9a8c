// Arbitrary bytes as a map file given to the map inspector: both prints end
// with output or a message, never a fault or a loop.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "permmap/image.h"
#include "tools/mapinspect_print.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    orvane::permmap::set_name_fallback(orvane::permmap::NameFallback::c_library);
    std::freopen("/dev/null", "w", stdout);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    // As the inspector reads a file: at least a header's worth of bytes.
    std::vector<unsigned char> bytes(data, data + size);
    if (bytes.size() < sizeof(orvane_be_header_t))
        bytes.resize(sizeof(orvane_be_header_t), 0);
    orvane::tools::print_map_tree(bytes);
    orvane::tools::print_path_acl(bytes, "/Shared/Docs/x");
    orvane::tools::print_path_acl(bytes, "/");
    return 0;
}
