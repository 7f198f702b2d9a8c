// Whether this node serves the cluster's map: what CTDB's monitor event asks
// of every node, so that a node whose map is behind the cluster's (it was
// down or failing during a publication, or rebooted onto the map it had
// saved) is unhealthy, holds no public address and takes no clients until
// it has caught up. A stale node starts loading the cluster's map at once
// (from the cluster's map folder, forced: the cluster's generation decides,
// even when it went back on purpose); the next monitor finds it caught up.
// A node whose prepared map is the cluster's is between a publication's
// prepare and its commit, and counts as serving for a short while.
#pragma once

#include <string>

#include "cluster/settings.h"

namespace orvane::cluster {

enum CheckStatus { kServes = 0, kStale = 1, kCannotTell = 3 };

struct CheckReport {
    int status = kCannotTell;
    std::string text;
};

// The map, then the group map: a node whose group map is not the one the
// cluster published last writes it at once.
CheckReport check(const Settings& settings, bool catch_up);
// The map alone.
CheckReport check_map(const Settings& settings, bool catch_up);

}  // namespace orvane::cluster
