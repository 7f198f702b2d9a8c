// Library parameters for the audit buffer of the calling process: its size,
// fill threshold in percent (-1: only a full buffer flushes by itself),
// flush interval in seconds and auditing directory. The buffer is
// process-wide, so callers set these in a forked child.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "events/config_block.h"

namespace orvane::test {

inline void use_audit_params(int32_t buffer_size, int32_t fill_pct, int32_t interval, const std::string& dir)
{
    static global_param_t block[PARAM_MAX_INDEX];
    std::memset(block, 0, sizeof block);
    const auto set_int = [](e_orvane_global_index i, int32_t v) {
        block[i].type = PARAM_VAL_TYPE_INT;
        block[i].value.intval = v;
    };
    set_int(PARAM_AUDITING_BUFFER_SIZE, buffer_size);
    set_int(PARAM_FLUSH_FILL_THRESHOLD, fill_pct);
    set_int(PARAM_AUDITING_FLUSH_INTERVAL, interval);
    block[PARAM_AUDITING_DIR].type = PARAM_VAL_TYPE_STRING;
    std::snprintf(block[PARAM_AUDITING_DIR].value.strval, ORVANE_PARAM_STRLEN, "%s", dir.c_str());
    orvane::config::use_params(block);
}

}  // namespace orvane::test
