// A node's cluster settings, /etc/orvane/cluster.conf (INI):
//
//   [CLUSTER]
//   map folder = /cluster/.orvane/maps   ; on the cluster file system, the same path on every node
//   database = orvane_cluster.tdb        ; CTDB's persistent database of the cluster's state
//
// The map folder keeps the pairs the cluster published, one folder per
// generation, so that a node that missed a publication finds the cluster's
// map there. It must not be inside the share.
#pragma once

#include <string>

#include "cloud/result.h"

namespace orvane::cluster {

struct Settings {
    std::string map_folder;
    std::string database = "orvane_cluster.tdb";
};

// The settings of this node; an error that says what is missing or wrong.
cloud::Result<Settings> read_settings();
cloud::Result<Settings> read_settings(const std::string& path);

// The records of the cluster's state in the database.
inline constexpr const char* kGenerationKey = "map_generation";
inline constexpr const char* kNameKey = "map_name";
inline constexpr const char* kFolderKey = "map_folder";

// The group map's files in the map folder: the description and the map.
inline constexpr const char* kGroupMapDescription = "groupmap.txt";
inline constexpr const char* kGroupMap = "groupmap";

}  // namespace orvane::cluster
