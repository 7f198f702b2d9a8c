// Child lookup in wide folders without a scan of the siblings.
//
// A lookup compares a path component with every child of the folder it
// descends into, in slot order, so a verdict in a folder of 100,000
// subfolders read 100,000 children, and a listing of such a folder read
// them once per entry. The image keeps its children in the order of the
// data file, which its readers and tools show; so the index is kept beside
// the image, in the process that judges with it: for each wide child list,
// its children ordered by the stored hash of their name (slot order among
// equal hashes). A name can match only a child whose hash equals its own,
// so the equal-hash children, tried in slot order as the scan tries them,
// give the scan's answer.
//
// Only the map a process keeps attached is indexed (the current map): an
// index stands for one image at one address, and that map stays where it
// is, unchanged, until it is let go, which forgets its indexes. A list is
// indexed at its first question, once per process and map; a child that
// cannot be read leaves the list to the scan, which reports the damage.
#include "permmap/child_index.h"

#include <algorithm>
#include <bit>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "permmap/image.h"

namespace orvane::permmap {
namespace {

// A wide list's children ordered by their name's hash (slot order among
// equal hashes), with a directory of where each run of hashes sharing their
// top bits begins. A question reads the directory (4 bytes per four to
// eight children), then the entries of its run, side by side; each
// entry names the child's folder element, which is then read without a
// detour through the list.
struct ListIndex {
    uint32_t num_children = 0;  // of the list when it was indexed
    bool usable = false;
    unsigned shift = 32;                 // a hash's run is hash >> shift
    std::vector<IndexedChild> by_hash;   // in (hash, slot) order
    std::vector<uint32_t> run_starts;    // where each run begins; one more at the end

    std::span<const IndexedChild> children_of(uint32_t hash) const
    {
        // A search, not a walk: names alike in their top bits make a long
        // run now and then.
        const uint32_t run = hash >> shift;
        const IndexedChild* begin = by_hash.data() + run_starts[run];
        const IndexedChild* end = by_hash.data() + run_starts[run + 1];
        const auto [first, last] = std::equal_range(
            begin, end, IndexedChild{hash, 0, 0}, [](const IndexedChild& a, const IndexedChild& b) { return a.hash < b.hash; });
        return {first, static_cast<size_t>(last - first)};
    }
};

// The indexes of the indexed image, and the list asked for last beside the
// lock, in one cache line: a listing asks of one list entry after entry,
// and the rest of each request has pushed the table's own nodes out of the
// cache by the next.
struct alignas(64) Indexed {
    std::mutex lock;
    const void* image = nullptr;
    uint32_t last_offset = 0;
    const ListIndex* last = nullptr;  // the index of the list at last_offset
    std::unordered_map<uint32_t, ListIndex> lists;  // by list-section offset; nodes stay put

    void clear()
    {
        lists.clear();
        last = nullptr;
    }
} g_indexed;

ListIndex make_index(const ImageView& view, const child_list_t& list)
{
    ListIndex index;
    index.num_children = list.num_children;
    index.by_hash.reserve(list.num_children);
    for (uint32_t slot = 0; slot < list.num_children; ++slot) {
        const uint32_t child_offset = list.children_offsets[slot];
        const fs_elem_t* child = view.folder(child_offset);
        const name_elem_t* name = child != nullptr ? view.name(child->name_elem_offset) : nullptr;
        if (name == nullptr)
            return index;
        index.by_hash.push_back({name->hashval, child_offset, child->name_elem_offset});
    }
    // Slot order among equal hashes: the order they were pushed in.
    std::stable_sort(index.by_hash.begin(), index.by_hash.end(),
                     [](const IndexedChild& a, const IndexedChild& b) { return a.hash < b.hash; });
    // Four to eight children per run (a cache line or two of entries): a
    // quarter of the largest power of two not above the width, in runs.
    const unsigned run_bits = static_cast<unsigned>(std::bit_width(list.num_children)) - 3;
    index.shift = 32 - run_bits;
    const uint32_t runs = uint32_t{1} << run_bits;
    index.run_starts.resize(static_cast<size_t>(runs) + 1);
    uint32_t at = 0;
    for (uint32_t run = 0; run < runs; ++run) {
        index.run_starts[run] = at;
        while (at < index.by_hash.size() && (index.by_hash[at].hash >> index.shift) == run)
            ++at;
    }
    index.run_starts[runs] = at;
    index.usable = true;
    return index;
}

}  // namespace

void index_image(const void* image)
{
    std::lock_guard<std::mutex> hold(g_indexed.lock);
    if (g_indexed.image == image)
        return;
    g_indexed.image = image;
    g_indexed.clear();
}

void forget_indexed_image(const void* image)
{
    std::lock_guard<std::mutex> hold(g_indexed.lock);
    if (g_indexed.image != image)
        return;
    g_indexed.image = nullptr;
    g_indexed.clear();
}

IndexedChildren indexed_children(const ImageView& view, uint32_t list_offset, const child_list_t& list, uint32_t hash)
{
    IndexedChildren answer;
    if (list.num_children < kIndexedWidth)
        return answer;
    answer.hold = std::unique_lock<std::mutex>(g_indexed.lock);
    // A list left to the scan is scanned without the lock.
    const auto not_indexed = [&answer] {
        answer.hold.unlock();
        return std::move(answer);
    };
    if (g_indexed.image == nullptr || g_indexed.image != static_cast<const void*>(&view.header()))
        return not_indexed();
    if (g_indexed.last == nullptr || g_indexed.last_offset != list_offset) {
        auto found = g_indexed.lists.find(list_offset);
        if (found == g_indexed.lists.end())
            found = g_indexed.lists.emplace(list_offset, make_index(view, list)).first;
        g_indexed.last = &found->second;
        g_indexed.last_offset = list_offset;
    }
    const ListIndex& index = *g_indexed.last;
    if (!index.usable || index.num_children != list.num_children)
        return not_indexed();
    answer.children = index.children_of(hash);
    answer.indexed = true;
    return answer;
}

}  // namespace orvane::permmap
