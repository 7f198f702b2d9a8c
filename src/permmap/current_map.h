// The permission map a process judges with, kept attached between verdicts.
#pragma once

namespace orvane::permmap {

// The current published map, or null when none can be attached. Each call
// reads the current slot index (one semaphore read); the map is re-attached
// only when the index changed since it was attached, so a swap takes effect
// at the next call. Attaching switches to root for the moment it needs.
const void* current_map();

// Detaches the kept map (tests, and processes that want to let it go).
void release_current_map();

}  // namespace orvane::permmap
