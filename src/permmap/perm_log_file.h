// The permission log file itself: opened for appending by root writers only
// as a regular root-owned file of mode 0640, never through a link.
#pragma once

#include <sys/types.h>

namespace orvane::permlog {

inline constexpr mode_t kMode = 0640;

// A descriptor open for appending, the file created when missing; a root
// caller also puts its owner and modes right. -1 with errno when the path
// is a link or not a regular file, or cannot be opened.
int open_for_append(const char* path);

// Creates the permission log, or puts an existing one right (the daemon's
// start).
void prepare();

}  // namespace orvane::permlog
