// Event files: one JSON object per file, dropped into a folder by other
// components of the appliance, with exactly the keys of an event:
//   {"module": "...", "event": "...", "event_datetime": 1614834367,
//    "properties": {"key": "value", ...}}
// Only the first JSON value of a file is read. A key that is none of these
// makes the file invalid, and so does anything but an object.
#pragma once

#include <string>
#include <string_view>

#include "cloud/result.h"
#include "reporting/event.h"

namespace orvane::reporting {

cloud::Result<Event> decode_event(std::string_view text);
// The file's event; a decoding failure is also logged.
cloud::Result<Event> read_event_file(const std::string& path);

}  // namespace orvane::reporting
