// How a connection follows the generation of the rules in force (the map,
// the group map, the permission refresh marker). See generation.cc.
#pragma once

#include <cstdint>

#include "orvane/connection.h"

namespace orvane::hooks {

// Empties the connection's verdict cache when another map has come into
// force since it was filled.
void follow_map(ov_connection_private_data_t* pd);

// The generation of the operation's snapshot, taken as the one the
// connection's trustee set and cache are made under: called before the set
// is loaded, so a change during the load is seen at the next status query.
void mark_markers_seen(ov_connection_private_data_t* pd);

}  // namespace orvane::hooks
