#pragma once

#include "orvane/export.h"

ORVANE_EXTERN_C_BEGIN

/* Fills the block the daemon has just created from its INI file: -1 when the
 * file cannot be loaded, else 0. */
long read_config_file(void) ORVANE_NOEXCEPT;

ORVANE_EXTERN_C_END
