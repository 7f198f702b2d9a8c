// The administrator and power-user indications of a trustee set, from its
// supplementary groups and the reserved group ids the group map names.
#pragma once

#include "orvane/enforce.h"

namespace orvane::enforce {

void set_indications(process_trustees_t& pts);

}  // namespace orvane::enforce
