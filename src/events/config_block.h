// Attaching the shared configuration block.
#pragma once

#include <sys/types.h>

#include "orvane/config_block.h"

namespace orvane::config {

// The block's IPC key: ftok of the IPC key file with project 3456; -1 when
// ftok fails.
key_t block_key();

// Attaches the block read-only, creating an empty one (mode 0666) when the
// daemon has not made it yet, as the tools and the library do. Null on
// failure, which is logged.
const global_param_t* attach_block();
void detach_block(const global_param_t* block);

// The debug level a block publishes.
inline int debug_level(const global_param_t* block) { return block[PARAM_DEBUG_LEVEL].value.intval; }

}  // namespace orvane::config
