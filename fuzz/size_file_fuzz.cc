// Arbitrary bytes as a size file: the parse keeps to the header fields'
// sizes, and laying out an image from whatever counts it read never
// describes more memory than the image has.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "orvane/permmap_load.h"
#include "permmap/image.h"
#include "permmap/size_file.h"

static std::FILE* g_sink;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_sink = std::fopen("/dev/null", "w");
    std::freopen("/dev/null", "w", stdout);  // the parser's trace lines
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::FILE* in = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (in == nullptr)
        return 0;
    memsummary_t* sum = nullptr;
    init_mem_summary(&sum);
    orvane::permmap::read_size_file(in, sum, g_sink);
    std::fclose(in);
    if (sum->sth.totalelems != 0 || sum->mapname[MAXMAP_NAMELEN - 1] != '\0')
        std::abort();
    estimate_shmbe_size(sum);
    if (sum->memsize <= (1u << 20)) {
        std::vector<unsigned char> image(sum->memsize > 0 ? sum->memsize : 1);
        sum->membuf = image.data();
        if (init_shmbe(sum) == SHM_MEMBE_OK &&
            orvane::permmap::described_size(*static_cast<orvane_be_header_t*>(sum->membuf)) > sum->memsize)
            std::abort();
    }
    free_mem_summary(sum);
    return 0;
}
