// The shared configuration block: creation and removal by the daemon,
// attachment by the tools, and the parameters this process works with.
//
// Every process reads its settings through params(): the daemon's attached
// block, the library's private copy, or a block a tool attached. The
// parameters never change after start-up, so their debug level is handed to
// the log gate when they are set.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "orvane/config_block.h"
#include "orvane/export.h"

ORVANE_EXTERN_C_BEGIN

/* Daemon side: exclusive creation (mode 0644, retried after removing a
 * block left behind or made by another account) and removal. */
ORVANE_API int create_config_buffer(void) ORVANE_NOEXCEPT;
ORVANE_API int remove_config_buffer(void) ORVANE_NOEXCEPT;

ORVANE_EXTERN_C_END

namespace orvane::config {

// The block's IPC key: ftok of the IPC key file with project 3456; -1 when
// ftok fails.
key_t block_key();

// Attaches the daemon's block read-only. Null, with the reason logged, when
// there is none (errno ENOENT), when root did not make it (EACCES: its key
// is public, so anyone could have), or when it cannot be attached. Readers
// never create the block.
const global_param_t* attach_block();
void detach_block(const global_param_t* block);

// The daemon's own, writable attachment made by create_config_buffer, or
// null. Detached by detach_created_block.
global_param_t* created_block();
void detach_created_block();

// The parameters this process works with (null until set), and their values:
// 0 or empty text when no parameters are set, as an empty block gives.
const global_param_t* params();
void use_params(const global_param_t* params);
int32_t int_param(e_orvane_global_index index);
std::string_view str_param(e_orvane_global_index index);

// The debug level a block publishes.
inline int debug_level(const global_param_t* block) { return block[PARAM_DEBUG_LEVEL].value.intval; }

// Sets the type and key of every record of `block` (PARAM_MAX_INDEX of
// them), as a new block has them.
void define_params(global_param_t* block);

// Key text and type of every parameter, in index order.
struct ParamDefinition {
    const char* key;  // null for the two parameters without a key
    e_param_val_type_t type;
};
extern const ParamDefinition kParamDefinitions[PARAM_MAX_INDEX];

}  // namespace orvane::config
