// What the messenger and the readers ask of the map slots beyond the C
// interface: whether a start keeps the map in force, and whether an object
// under a slot key is one the loader made.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace orvane::permmap {

// How the map semaphore set stands after the messenger's start.
enum class MapSetStart {
    created,    // no usable set was there: a new one, nothing published
    unpublished,  // the set was kept, but it names no usable map
    kept_map,   // the set and the published map it names were kept in force
};

// Takes over the map semaphore set at the messenger's start. A set that
// root made and that names a published, whole map is kept as it is, so the
// map in force stays served across a daemon restart; a set that names
// nothing usable is reset to "nothing published"; a set that is not root's
// own is removed and made anew. Empty when no set could be had.
std::optional<MapSetStart> start_map_semaphore();

// The current slot and the published flag in one read of the set `semid`;
// false when the read fails.
bool read_map_members(int semid, int& index, int& published);

// True when the segment `shmid` is a map slot as the loader makes it:
// created by root, owned by root, no access bits. `size` receives its size.
// Logs the refusal of any other segment.
bool slot_segment_trusted(int shmid, size_t* size);

// The map in force as its header names it: read from the published slot
// without a word in the log, since having none in force is a normal state
// for the loader and the tools that ask. Empty when no whole map that the
// loader made is published.
struct MapIdentity {
    std::string name;
    uint32_t generation = 0;
};
std::optional<MapIdentity> identity_in_force();

// The map in the slot under `key`, when it is a whole image the loader
// made; read as quietly.
std::optional<MapIdentity> slot_identity(key_t key);

// The map a map file holds, by its header; empty when the file does not
// start with a map header.
std::optional<MapIdentity> file_identity(const std::string& path);

// Where a prepared map waits for its commit: beside the map file.
std::string prepared_map_file();

// True when the semaphore set `semid` is root's own and writable by root
// alone. Logs the refusal of any other set.
bool map_semaphore_trusted(int semid);

}  // namespace orvane::permmap
