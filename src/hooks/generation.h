// The generation of the rules in force (the map, the group map, the
// permission refresh marker) and how a connection follows it. See
// generation.cc.
#pragma once

#include <cstdint>

#include "orvane/connection.h"

namespace orvane::hooks {

// Empties the cache when another map has come into force since it was
// filled.
void follow_map(ov_vfs_table_cache_t* cache);

// The refresh markers as they are now, taken as seen by the connection:
// called before its trustee set is loaded.
void mark_markers_seen(ov_connection_private_data_t* pd);

}  // namespace orvane::hooks
