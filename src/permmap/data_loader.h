#pragma once

#include <cstdio>

#include "orvane/perm_utils.h"

namespace orvane::permmap {

// Builds the image of `sum` (header laid out) from the data file `in`,
// streaming it through the parser. A parse that stops early leaves what it
// built, which is no map; the reason goes to `errors`. Returns true when the
// document was read to its end, valid, root folder included.
bool load_data_file(memsummary_t* sum, std::FILE* in, std::FILE* errors = stderr);

}  // namespace orvane::permmap
