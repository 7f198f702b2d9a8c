// The temporary and system files whose audit events never leave the
// appliance: editors' lock and save files, desktop housekeeping files and
// the like, recognised by the last element of the path in lower case.
#pragma once

#include <string_view>

namespace orvane::auditfwd {

// True when the event on `path` is to be dropped.
bool is_temp_file(std::string_view path);

}  // namespace orvane::auditfwd
