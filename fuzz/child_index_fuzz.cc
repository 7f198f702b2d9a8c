// Arbitrary bytes as the names of a wide folder and as names to look up in
// it: the lookup through the folder's index must answer as the scan does.
// The names are lines of the input; the first half builds the folder (with
// plain names added until it is wide enough to be indexed), the second half
// is looked up, each name also with its ASCII letters' case turned.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "orvane/perm_utils.h"
#include "permmap/child_index.h"
#include "tree_image.h"

namespace {

std::vector<std::string> lines(const uint8_t* data, size_t size)
{
    std::vector<std::string> out(1);
    for (size_t i = 0; i < size; ++i) {
        const char c = static_cast<char>(data[i]);
        if (c == '\n')
            out.emplace_back();
        else if (c != '/' && c != '\\' && c != '\0' && out.back().size() < 64)
            out.back().push_back(c);
    }
    return out;
}

std::string case_turned(std::string name)
{
    for (char& c : name) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (std::isalpha(u) != 0 && u < 0x80)
            c = static_cast<char>(std::islower(u) != 0 ? std::toupper(u) : std::tolower(u));
    }
    return name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096)
        return 0;
    const std::vector<std::string> names = lines(data, size);
    const size_t built = (names.size() + 1) / 2;
    orvane::test::Folder wide{"W", {}, {}};
    for (size_t i = 0; i < built; ++i)
        if (!names[i].empty() && names[i] != "." && names[i] != "..")
            wide.children.push_back(orvane::test::Folder{names[i], {}, {}});
    for (size_t i = 0; wide.children.size() < orvane::permmap::kIndexedWidth; ++i)
        wide.children.push_back(orvane::test::Folder{"pad" + std::to_string(i), {}, {}});
    orvane::test::TreeImage image(orvane::test::Folder{"/", {}, {wide}});

    std::vector<std::string> asked;
    for (size_t i = 0; i < names.size(); ++i) {
        asked.push_back("W/" + names[i]);
        asked.push_back("W/" + case_turned(names[i]) + "/x");
    }
    std::vector<std::pair<e_membe_shm_err, uint32_t>> scanned;
    for (const std::string& path : asked) {
        uint32_t offset = 0;
        const e_membe_shm_err code = orvane::test::lookup(image.data(), path, &offset);
        scanned.emplace_back(code, offset);
    }
    orvane::permmap::index_image(image.data());
    for (size_t i = 0; i < asked.size(); ++i) {
        uint32_t offset = 0;
        const e_membe_shm_err code = orvane::test::lookup(image.data(), asked[i], &offset);
        if (code != scanned[i].first || offset != scanned[i].second)
            std::abort();
    }
    orvane::permmap::forget_indexed_image(image.data());
    return 0;
}
