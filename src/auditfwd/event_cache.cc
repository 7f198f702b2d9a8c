/*
 * Folds repeated events into counted entries and holds them until a reset. process_event finds the
 * slot of the event's key by linear probing, then counts the event into the current entry,
 * supersedes that entry or starts a new key. The deque owns the entries; the index and
 * ready_to_send_ hold bare pointers into it, so what content() returns is dangling after reset().
 */
#include "auditfwd/event_cache.h"

#include <algorithm>
#include <functional>
#include <string_view>

#include "cloud/agent_log.h"

namespace orvane::auditfwd {
namespace {

// Room reserved at a reset never exceeds this, whatever the setting says;
// the containers grow past it when they must.
constexpr size_t kLargestReservation = 1 << 16;

size_t hash_of(const DecodedEvent& event)
{
    return std::hash<std::string_view>{}(event.path) ^ (event.uid * size_t{0x9e3779b97f4a7c15});
}

size_t reservation(int64_t max_cache_len)
{
    // Raised to 1 before the cast, because a negative setting would become a huge size_t: -5 gives
    // 1.
    return std::min(static_cast<size_t>(std::max<int64_t>(max_cache_len, 1)), kLargestReservation);
}

}  // namespace

EventCache::EventCache(int64_t skip_interval_sec, int64_t max_cache_len)
    : skip_interval_sec_(skip_interval_sec), max_cache_len_(max_cache_len)
{
}

EventCache::Slot& EventCache::slot_of(const DecodedEvent& event, size_t hash)
{
    // The mask needs a power-of-two size, and the probe for a new key ends only because a free
    // slot exists.
    const size_t mask = index_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        Slot& slot = index_[i];
        if (slot.entry == nullptr ||
            (slot.hash == hash && slot.entry->event.uid == event.uid && slot.entry->event.path == event.path))
            return slot;
    }
}

void EventCache::grow()
{
    std::vector<Slot> old = std::move(index_);
    index_.assign(std::max<size_t>(16, old.size() * 2), Slot{});
    // A slot's position depends on the mask, so each key is placed again from its stored hash; the
    // entries themselves do not move.
    for (const Slot& slot : old)
        if (slot.entry != nullptr)
            slot_of(slot.entry->event, slot.hash) = slot;
}

bool EventCache::process_event(DecodedEvent event)
{
    // Must come before slot_of, since growing invalidates slot references. With 16 slots and 8
    // keys held, 18 > 16 doubles the index.
    if ((current_ + 1) * 2 > index_.size())
        grow();
    const size_t hash = hash_of(event);
    Slot& slot = slot_of(event, hash);
    if (slot.entry != nullptr) {
        Entry& current = *slot.entry;
        // In 32-bit signed arithmetic, as the times are stored.
        const auto d = static_cast<int32_t>(static_cast<uint32_t>(event.time_sec) -
                                            static_cast<uint32_t>(current.event.time_sec));
        // The entry keeps its first event's time, so duplicates do not extend the window: with an
        // interval of 10 and an entry at 100, 109 is counted, while 110 and 99 supersede it.
        if (d >= 0 && d < skip_interval_sec_) {
            ++current.total_occurrences;
            if (agent::enabled(agent::Level::debug))
                agent::debug("skipping file " + event.path);
            return static_cast<int64_t>(cache_len()) < max_cache_len_;
        }
        ready_to_send_.push_back(slot.entry);
        slot.entry = &entries_.emplace_back(Entry{std::move(event), 1});
        return static_cast<int64_t>(cache_len()) < max_cache_len_;
    }
    slot = Slot{hash, &entries_.emplace_back(Entry{std::move(event), 1})};
    ++current_;
    return static_cast<int64_t>(cache_len()) < max_cache_len_;
}

int64_t EventCache::count_skipped() const
{
    int64_t occurrences = 0;
    for (const Slot& slot : index_)
        if (slot.entry != nullptr)
            occurrences += slot.entry->total_occurrences;
    // Each entry's count includes its own first event: counts of 1, 4 and 2 give 7 - 3 = 4
    // duplicates.
    return occurrences - static_cast<int64_t>(current_);
}

std::vector<const EventCache::Entry*> EventCache::content() const
{
    std::vector<const Entry*> out;
    out.reserve(cache_len());
    out.insert(out.end(), ready_to_send_.begin(), ready_to_send_.end());
    for (const Slot& slot : index_)
        if (slot.entry != nullptr)
            out.push_back(slot.entry);
    return out;
}

void EventCache::reset()
{
    agent::debug("Reset event cache");
    const size_t room = reservation(max_cache_len_);
    size_t slots = 16;
    // Room for 1000 entries gives 2048 slots, so that many keys fit without growing.
    while (slots < 2 * room)
        slots *= 2;
    index_.assign(slots, Slot{});
    current_ = 0;
    ready_to_send_.clear();
    ready_to_send_.reserve(room);
    entries_.clear();
}

void EventCache::update_settings(int64_t skip_interval_sec, int64_t max_cache_len)
{
    skip_interval_sec_ = skip_interval_sec;
    max_cache_len_ = max_cache_len;
}

}  // namespace orvane::auditfwd
