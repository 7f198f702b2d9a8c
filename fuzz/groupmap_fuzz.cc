// Arbitrary bytes as a mapped group map: the readers stay inside the mapping
// whatever the offsets, counts and names say, and a list they return lies
// inside it too.
//
// Each input is read twice: as a mapping of exactly its own size (short ones
// must bail), and, when shorter than the minimum, padded to 8192 bytes with
// its own last byte, so that small inputs still reach the tables and the
// padding is not always the 0 byte that would end every name.
//
// Seeds (tests/fixtures/groupmap) were made with the tests' group map
// builder: a well-formed map, an empty header, and a map whose last user
// name runs unterminated into the end of the file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "enforce/groupmap_diag.h"
#include "orvane/groupmap.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Bail lines and traces for every input would drown libFuzzer's own
    // reports on standard error.
    orvane::groupmap::set_diagnostics(std::fopen("/dev/null", "w"));
    return 0;
}

namespace {

void read_map(const unsigned char* map, size_t size)
{
    const auto mapsize = static_cast<uint32_t>(size);
    (void)orvane_reserved_gid(map, mapsize, ORVANE_ADMINS_GROUP);
    (void)orvane_reserved_gid(map, mapsize, ORVANE_POWERUSERS_GROUP);
    for (const char* user : {"alice", "ALICE", "bob", ""}) {
        uint32_t count = 77;
        uint32_t* groups = orvane_getgrouplist(map, mapsize, user, &count);
        if (groups == nullptr ? count != 0 : uint64_t{count} * 4 > mapsize)
            std::abort();
        // Every id must be readable: ASan checks the copy's bounds.
        volatile uint32_t sink = 0;
        for (uint32_t i = 0; i < count; ++i)
            sink = sink + groups[i];
        std::free(groups);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    // A heap block of exactly the input's size, so any overread is reported.
    std::unique_ptr<unsigned char[]> exact(new unsigned char[size > 0 ? size : 1]);
    if (size > 0)
        std::memcpy(exact.get(), data, size);
    read_map(size > 0 ? exact.get() : nullptr, size);

    if (size > 0 && size < ORVANE_GROUPMAP_MIN_SIZE) {
        std::unique_ptr<unsigned char[]> padded(new unsigned char[ORVANE_GROUPMAP_MIN_SIZE]);
        std::memset(padded.get(), data[size - 1], ORVANE_GROUPMAP_MIN_SIZE);
        std::memcpy(padded.get(), data, size);
        read_map(padded.get(), ORVANE_GROUPMAP_MIN_SIZE);
    }
    return 0;
}
