#pragma once

#include <cstdio>

#include "orvane/perm_utils.h"

namespace orvane::permmap {

// Parses a size file into `sum` (map name, version, generation, time stamp
// and the three counts). A parse that stops keeps the fields read so far;
// the parser's error goes to `errors`. Returns true when the file parsed to
// its end without error.
bool read_size_file(std::FILE* in, memsummary_t* sum, std::FILE* errors = stderr);

}  // namespace orvane::permmap
