#pragma once

#include "orvane/config_block.h"
#include "orvane/export.h"

ORVANE_EXTERN_C_BEGIN

/* Fills the block the daemon has just created from its INI file: -1 when the
 * file cannot be loaded, else 0. */
long read_config_file(void) ORVANE_NOEXCEPT;

ORVANE_EXTERN_C_END

namespace orvane::sweeper {

// Fills `block` (PARAM_MAX_INDEX records, their types and keys set) from the
// INI file at `path`: false when the file cannot be loaded.
bool read_config_into(global_param_t* block, const char* path);

// Checks the values the daemon cannot work without, in a block just filled:
// each one that is not a whole number in its range (or a socket path a
// socket address cannot hold) is reported with its limits. A value the file
// lacks takes its default, with a warning. False when the daemon must not
// start.
bool check_config(global_param_t* block);
bool check_config();

// What "orvane_sweeper --check" does: reads and checks the configuration
// file into a block of its own, touching no IPC object. Every line a start
// would log about it goes to standard error. 0 when a start would accept
// it, 1 when not.
int check_config_file();

}  // namespace orvane::sweeper
