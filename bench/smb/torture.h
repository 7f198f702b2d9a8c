// An smbtorture suite (vfs.fruit by default) on a share that stacks the
// module above fruit, as the sample macOS share does, and on a plain
// fruit share, both under Shared: which subtests pass on each, and where
// they differ.
#pragma once

#include <string>

namespace orvane::bench {

// Prints the outcome of every subtest on both shares; 0 when the module's
// share passes every subtest the plain one passes.
int torture_mode(const std::string& suite);

}  // namespace orvane::bench
