// Gives a finished file its name only when no file has that name: the
// rename that publishes a dump or audit file must never replace another
// one, whoever made it (another worker, the daemon, or another node of a
// cluster writing into the same folder), or that file's events are lost.
#pragma once

namespace orvane {

// Renames `from` to `to` unless `to` exists: 0, or -1 with errno (EEXIST
// when the name is taken; `from` then stays as it was). On a file system
// without an atomic no-replace rename it links the new name and removes
// the old one, which fails the same way on a taken name.
int rename_noreplace(const char* from, const char* to) noexcept;

}  // namespace orvane
