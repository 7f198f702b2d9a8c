// Group map files for tests: the stand-ins' writer of the cloud side's
// group map (standins/groupmap_writer.h describes its fixed layout), under
// the names the tests use.
#pragma once

#include "standins/groupmap_writer.h"

namespace orvane::test {

using standin::build_groupmap;
using standin::GroupMapSpec;
using standin::write_groupmap;

}  // namespace orvane::test
