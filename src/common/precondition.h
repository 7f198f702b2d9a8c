// Checks of arguments that only a faulty caller could supply. Unlike
// assert(), they stay in every build: a broken precondition logs what failed
// and stops the process. Conditions that outside input can reach are
// reported through result codes instead, never checked with these.
#pragma once

#include "common/log.h"

namespace orvane {
[[noreturn]] void precondition_failed(const char* condition, const char* file, int line, const char* func) noexcept;
}

#define OV_PRECONDITION(cond)                                                         \
    do {                                                                              \
        if (__builtin_expect(!(cond), 0))                                             \
            ::orvane::precondition_failed(#cond, __FILE__, __LINE__, __func__);       \
    } while (0)
