// Arbitrary bytes as a map file for the map verifier: every section check,
// verbose, on its own and all together, must end with a status and never
// read outside the image or loop. Inputs whose header describes more than
// 1 MiB are skipped to keep each run short; the verifier itself refuses only
// images over 4 GiB - 1.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "tools/mapverify_checks.h"

namespace {

constexpr uint64_t kLargestImage = 1u << 20;

std::FILE* null_stream()
{
    static std::FILE* stream = std::fopen("/dev/null", "w");
    return stream;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using orvane::mapverify::Options;
    orvane_be_header_t header;
    std::memset(&header, 0, sizeof header);
    if (size > 0)
        std::memcpy(&header, data, size < sizeof header ? size : sizeof header);
    if (orvane::mapverify::described_size(header) > kLargestImage)
        return 0;

    std::FILE* sink = null_stream();
    if (sink == nullptr)
        return 0;
    Options runs[6];
    runs[0].header = true;
    runs[1].fselems = true;
    runs[2].names = true;
    runs[3].acls = true;
    runs[4].lists = true;
    runs[5] = Options{true, true, true, true, true, true};
    for (Options& options : runs) {
        options.verbose = true;
        orvane::mapverify::verify_bytes(data, size, options, kLargestImage, sink, sink);
    }
    return 0;
}
