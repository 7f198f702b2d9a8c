#pragma once

#include <cstdio>
#include <string>

#include "orvane/perm_utils.h"

namespace orvane::permmap {

// What the memory an image is built in holds beforehand. A fresh shared
// memory segment (and an anonymous mapping) comes zeroed from the kernel:
// zeroing it again would touch every page of a segment that is about to be
// written, which for a million folders took longer than a second.
enum class ImageMemory { any, zeroed };

// init_permbe_shm for memory in the state `memory` says: lays the header
// out (zeroing the memory only when it may hold anything), then builds the
// image from the JSON pair or reads the map file back. A map built from a
// JSON pair is persisted to `persist_to`, the map file when it is empty.
e_membe_shm_err build_map(memsummary_t* sum, ImageMemory memory, const std::string& persist_to = {});

// init_shmbe for memory in the state `memory` says.
e_membe_shm_err lay_out_image(memsummary_t* sum, ImageMemory memory);

// Builds the image of `sum` (header laid out) from the data file `in`,
// streaming it through the parser. A parse that stops early leaves what it
// built, which is no map; the reason goes to `errors`. Returns true when the
// document was read to its end, valid, root folder included.
bool load_data_file(memsummary_t* sum, std::FILE* in, std::FILE* errors = stderr);

}  // namespace orvane::permmap
