// The reserved account whose events, like root's, never reach a buffer.
#pragma once

#include <sys/types.h>

namespace orvane::events {

// The reserved account's uid as this process looked it up (0 until then).
uid_t reserved_uid();
void set_reserved_uid(uid_t uid);

}  // namespace orvane::events
