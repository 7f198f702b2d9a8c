// Group map files for tests: the system's group map writer
// (enforce/groupmap_writer.h describes its fixed layout), under the names
// the tests use.
#pragma once

#include "enforce/groupmap_writer.h"

namespace orvane::test {

using enforce::build_groupmap;
using enforce::GroupMapSpec;
using enforce::write_groupmap;

}  // namespace orvane::test
