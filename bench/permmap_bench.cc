// Lookup cost on synthetic images: a path eight folders deep where every
// folder on the path has N siblings (10, 100, 10000) and the path always
// takes the last one, so each level scans its whole child list. The floor is
// a plain walk over the same names comparing length and bytes with memcmp,
// with no hashing, case folding or signature checks.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "orvane/perm_utils.h"
#include "tree_image.h"

using orvane::test::Folder;

namespace {

// Times the search for the last of N equally long sibling names on eight levels, once through the
// library's lookup on a built image and once through a bare loop over strings. Both draw on one
// cached Synthetic per fan-out, so they search the same names. A third benchmark times splitting a
// path, which the lookup benchmark does once, ahead of its timed loop.
constexpr int kDepth = 8;

std::string sibling_name(int level, int i)
{
    // Zero padding gives level 3, index 42 the name "Project folder 3-00042". Up to index 99999
    // all names have 22 characters, so a length check alone never rules a sibling out.
    char buf[48];
    std::snprintf(buf, sizeof buf, "Project folder %d-%05d", level, i);
    return buf;
}

struct Synthetic {
    std::vector<std::vector<std::string>> names;  // per level, in slot order
    std::string path;
    std::unique_ptr<orvane::test::TreeImage> image;
};

// Recurses only into the last sibling, which carries the next level; the others stay leaves. Level
// 0 is the root, and level n is named by names[n - 1], so the call at kDepth returns the eighth
// named folder without children. `fanout` must be at least 1.
Folder level_folder(const std::vector<std::vector<std::string>>& names, int level, int fanout)
{
    Folder f{level == 0 ? "/" : names[level - 1][fanout - 1], {orvane::test::user(1000 + level, 7)}, {}};
    if (level == kDepth)
        return f;
    for (int i = 0; i < fanout - 1; ++i)
        f.children.push_back(Folder{names[level][i], {orvane::test::group(50, 1)}, {}});
    f.children.push_back(level_folder(names, level + 1, fanout));
    return f;
}

const Synthetic& synthetic(int fanout)
{
    // Map nodes do not move, so a returned reference stays valid when another fan-out is added.
    static std::map<int, Synthetic> cache;
    auto it = cache.find(fanout);
    if (it != cache.end())
        return it->second;
    Synthetic s;
    s.names.resize(kDepth);
    for (int level = 0; level < kDepth; ++level)
        for (int i = 0; i < fanout; ++i)
            s.names[level].push_back(sibling_name(level, i));
    for (int level = 0; level < kDepth; ++level)
        s.path += "/" + s.names[level][fanout - 1];
    s.image = std::make_unique<orvane::test::TreeImage>(level_folder(s.names, 0, fanout));
    return cache.emplace(fanout, std::move(s)).first->second;
}

void BM_Lookup(benchmark::State& state)
{
    const Synthetic& s = synthetic(static_cast<int>(state.range(0)));
    path_array_t* parts = nullptr;
    get_path_elem_smb4(s.path.c_str(), static_cast<unsigned>(s.path.size()), &parts);
    for (auto _ : state) {
        uint32_t offset = 0;
        e_membe_shm_err ret = find_fselem_fromname(s.image->data(), parts, &offset);
        benchmark::DoNotOptimize(ret);
        benchmark::DoNotOptimize(offset);
    }
    cleanup_path_array_smb4(&parts);
}

void BM_MemcmpWalkFloor(benchmark::State& state)
{
    const Synthetic& s = synthetic(static_cast<int>(state.range(0)));
    std::vector<std::string> components;
    for (int level = 0; level < kDepth; ++level)
        components.push_back(s.names[level].back());
    // Each level stops at its match, the last entry, so with 100 siblings a pass makes 800
    // comparisons and ends with `found` at 8.
    for (auto _ : state) {
        size_t found = 0;
        for (int level = 0; level < kDepth; ++level) {
            const std::string& want = components[level];
            for (const std::string& name : s.names[level]) {
                if (name.size() == want.size() && std::memcmp(name.data(), want.data(), want.size()) == 0) {
                    ++found;
                    break;
                }
            }
        }
        benchmark::DoNotOptimize(found);
    }
}

void BM_SplitTypicalPath(benchmark::State& state)
{
    const std::string path = "/Shared/Projects/2024/Q3/Reports/Finance/summary.xlsx";
    for (auto _ : state) {
        path_array_t* parts = nullptr;
        get_path_elem_smb4(path.c_str(), static_cast<unsigned>(path.size()), &parts);
        benchmark::DoNotOptimize(parts);
        // Releasing the parts belongs to the measured cost, and each pass starts again from a null
        // pointer.
        cleanup_path_array_smb4(&parts);
    }
}

}  // namespace

BENCHMARK(BM_Lookup)->Arg(10)->Arg(100)->Arg(10000);
BENCHMARK(BM_MemcmpWalkFloor)->Arg(10)->Arg(100)->Arg(10000);
BENCHMARK(BM_SplitTypicalPath);

BENCHMARK_MAIN();
