// Child lookup in wide folders without a scan of the siblings.
//
// A lookup compares a path component with every child of the folder it
// descends into, in slot order, so a verdict in a folder of 100,000
// subfolders read 100,000 children, and a listing of such a folder read
// them once per entry. The image keeps its children in the order of the
// data file, which its readers and tools show; so the index is kept beside
// the image, in the process that judges with it: for each wide child list,
// its slots ordered by the stored hash of their child's name (slot order
// among equal hashes). A name can match only a child whose hash equals its
// own, so the equal-hash slots, tried in slot order as the scan tries them,
// give the scan's answer.
//
// Only the map a process keeps attached is indexed (the current map): an
// index stands for one image at one address, and that map stays where it
// is, unchanged, until it is let go, which forgets its indexes. A list is
// indexed at its first question, once per process and map; a child that
// cannot be read leaves the list to the scan, which reports the damage.
#include "permmap/child_index.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "permmap/image.h"

namespace orvane::permmap {
namespace {

struct Entry {
    uint32_t hash;
    uint32_t slot;
};

struct ListIndex {
    uint32_t num_children = 0;  // of the list when it was indexed
    bool usable = false;
    std::vector<Entry> by_hash;   // (hash, slot) in order
    std::vector<uint32_t> slots;  // the slots of by_hash, for the answer
};

struct Indexed {
    std::mutex lock;
    const void* image = nullptr;
    std::unordered_map<uint32_t, ListIndex> lists;  // by list-section offset
} g_indexed;

ListIndex make_index(const ImageView& view, const child_list_t& list)
{
    ListIndex index;
    index.num_children = list.num_children;
    index.by_hash.reserve(list.num_children);
    for (uint32_t slot = 0; slot < list.num_children; ++slot) {
        const fs_elem_t* child = view.folder(list.children_offsets[slot]);
        const name_elem_t* name = child != nullptr ? view.name(child->name_elem_offset) : nullptr;
        if (name == nullptr)
            return index;
        index.by_hash.push_back({name->hashval, slot});
    }
    std::sort(index.by_hash.begin(), index.by_hash.end(),
              [](const Entry& a, const Entry& b) { return a.hash != b.hash ? a.hash < b.hash : a.slot < b.slot; });
    index.slots.reserve(index.by_hash.size());
    for (const Entry& e : index.by_hash)
        index.slots.push_back(e.slot);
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
    g_indexed.lists.clear();
}

void forget_indexed_image(const void* image)
{
    std::lock_guard<std::mutex> hold(g_indexed.lock);
    if (g_indexed.image != image)
        return;
    g_indexed.image = nullptr;
    g_indexed.lists.clear();
}

IndexedSlots indexed_slots(const ImageView& view, uint32_t list_offset, const child_list_t& list, uint32_t hash)
{
    IndexedSlots answer;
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
    auto found = g_indexed.lists.find(list_offset);
    if (found == g_indexed.lists.end())
        found = g_indexed.lists.emplace(list_offset, make_index(view, list)).first;
    const ListIndex& index = found->second;
    if (!index.usable || index.num_children != list.num_children)
        return not_indexed();
    const auto [first, last] =
        std::equal_range(index.by_hash.begin(), index.by_hash.end(), Entry{hash, 0},
                         [](const Entry& a, const Entry& b) { return a.hash < b.hash; });
    const size_t at = static_cast<size_t>(first - index.by_hash.begin());
    answer.slots = std::span<const uint32_t>(index.slots.data() + at, static_cast<size_t>(last - first));
    answer.indexed = true;
    return answer;
}

}  // namespace orvane::permmap
