// The client side of the messenger: what the component that brings new
// permission files (and the sandbox, and the tests) sends to ask for a load.
// A load message is a header of four 32-bit values (the command, the whole
// size, the two path lengths) followed by the two paths without terminators.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvane::sweeper {

// The name and generation a size file announces, the generation as the
// loader stores it (32 bits); -1 when it is not a whole number, and then the
// name alone says which map it is.
struct MapId {
    std::string name;
    long long generation = -1;

    bool names(const MapId& in_force) const
    {
        return name == in_force.name && (generation == -1 || generation == in_force.generation);
    }
};
MapId announced(const std::string& size_file);

// `flags`: MSG_LOAD_FORCE to let the pair replace a map of a newer
// generation, MSG_LOAD_PREPARE to build it without putting it in force.
std::vector<unsigned char> load_message(const std::string& size_path, const std::string& data_path,
                                        uint32_t flags = 0);

// Puts the prepared map of `generation` in force (`flags`: MSG_LOAD_FORCE).
std::vector<unsigned char> commit_message(uint32_t generation, uint32_t flags = 0);

// Connects to the messenger's socket and writes `bytes` (nothing: only
// connects). False when either fails.
bool send_to_messenger(const std::string& socket_path, const std::vector<unsigned char>& bytes);

}  // namespace orvane::sweeper
