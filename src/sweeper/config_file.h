#pragma once

#include "orvane/export.h"

ORVANE_EXTERN_C_BEGIN

/* Fills the block the daemon has just created from its INI file: -1 when the
 * file cannot be loaded, else 0. */
long read_config_file(void) ORVANE_NOEXCEPT;

ORVANE_EXTERN_C_END

namespace orvane::sweeper {

// Checks the values the daemon cannot work without, in the block just
// filled: each one that is not a whole number in its range (or a socket path
// a socket address cannot hold) is reported with its limits. A value the
// file lacks takes its default, with a warning. False when the daemon must
// not start.
bool check_config();

}  // namespace orvane::sweeper
