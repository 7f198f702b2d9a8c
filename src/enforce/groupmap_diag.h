// Where the group map readers' diagnostics go.
//
// debug_printf writes to standard error. Programs that feed the readers
// masses of bad maps on purpose (the fuzz target) point the diagnostics at
// another stream instead of silencing standard error, which they need for
// their own reports.
#pragma once

#include <cstdio>

namespace orvane::groupmap {

// Sends every later diagnostic to `stream`; null restores standard error.
void set_diagnostics(std::FILE* stream) noexcept;

}  // namespace orvane::groupmap
