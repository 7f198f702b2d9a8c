// The guided tour of ./run demo: smbclient sessions as the sample users
// against the running sandbox appliance, each step printed with what it
// shows and whether it showed it. It covers what is allowed and what is
// refused in each area of the share (the root, Shared, Private) for a power
// user, an administrator and a standard user; a new permission map taking
// effect for a client that stays connected; and what the appliance sends
// on: a change event in a dump file, an audited read delivered to the
// cloud stand-in, and an event the reporting agent reports there.
#pragma once

#include <ostream>

#include "sandbox/appliance.h"

namespace orvane::sandbox {

// Runs every step; true when every one showed what it should.
bool run_tour(Appliance& appliance, std::ostream& out);

}  // namespace orvane::sandbox
