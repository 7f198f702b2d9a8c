// The permission map a process judges with, kept attached between verdicts.
#pragma once

#include <cstdint>

namespace orvane::permmap {

// The current published map, or null when none can be attached. Each call
// reads the current slot index (one semaphore read); the map is re-attached
// only when the index changed since it was attached, so a swap takes effect
// at the next call. Attaching switches to root for the moment it needs.
const void* current_map();

// The current map with the count map_epoch() answers, in one reading.
struct InForce {
    const void* map = nullptr;
    uint64_t epoch = 0;
};
InForce map_in_force();
// The same, at `now_ms` as read from notices::monotonic_ms(): a snapshot
// reads the clock once for everything it asks.
InForce map_in_force(int64_t now_ms);

// Detaches the kept map (tests, and processes that want to let it go).
void release_current_map();

// A count that moves whenever the map current_map() answers with changes
// (another map attached, none in force, one in force again). Asks for the
// current map first, so a swap moves it at the next call. Whatever a
// process keeps from a verdict is kept under this count and dropped when it
// moves.
uint64_t map_epoch();

}  // namespace orvane::permmap
