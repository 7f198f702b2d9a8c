// Properties the main loop adds to every event before it stores it: the
// Debian release ("os_version", its major number; "os_long_version", the
// whole text) and the installed version of the appliance package
// ("client_version"). Each is read afresh for every event; one that cannot
// be read is empty, with an error line. The event's own properties win.
#pragma once

#include "reporting/event.h"

namespace orvane::reporting {

Properties additional_properties();

// The additional properties with the event's own copied over them.
Properties with_additional_properties(const Properties& own);

}  // namespace orvane::reporting
