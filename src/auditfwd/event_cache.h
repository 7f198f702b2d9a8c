// The duplicate-suppression cache. Clients open one file many times in
// quick succession; the events of one user on one path (the key: the user
// id, an underscore and the path) that fall within a window measured from
// the first event of a run become one upload record with a count. An event
// outside the window (later, or earlier) supersedes the entry, which then
// waits in readyToSend. The cache counts as full at a number of held
// entries, which forces an upload.
//
// The entries live in one container until the reset; the current entry of
// each key is found through an open-addressing index of (hash, entry)
// slots, so taking an event in allocates nothing beyond the event itself.
//
// Only the transmission loop uses it; it has no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "auditfwd/audit_event.h"

namespace orvane::auditfwd {

class EventCache {
public:
    struct Entry {
        DecodedEvent event;
        int64_t total_occurrences = 1;
    };

    EventCache(int64_t skip_interval_sec, int64_t max_cache_len);

    // Takes an event in; true while the cache has room after it, false when
    // it is now full.
    bool process_event(DecodedEvent event);
    size_t cache_len() const { return ready_to_send_.size() + current_; }
    // Duplicates absorbed by the current entries (superseded ones excluded).
    int64_t count_skipped() const;
    // The held entries: the superseded ones in their order, then the current
    // ones in no defined order.
    std::vector<const Entry*> content() const;
    void reset();
    void update_settings(int64_t skip_interval_sec, int64_t max_cache_len);

private:
    struct Slot {
        size_t hash = 0;
        Entry* entry = nullptr;  // null: free
    };

    // The slot of the current entry of the event's key, or the free slot
    // where it goes.
    Slot& slot_of(const DecodedEvent& event, size_t hash);
    void grow();

    int64_t skip_interval_sec_;
    int64_t max_cache_len_;
    std::deque<Entry> entries_;  // every held entry, at a fixed address until the reset
    std::vector<Entry*> ready_to_send_;
    std::vector<Slot> index_;  // a power of two in size, at most half used
    size_t current_ = 0;       // entries in the index
};

}  // namespace orvane::auditfwd
