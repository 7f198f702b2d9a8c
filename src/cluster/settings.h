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

#include <cstdint>
#include <optional>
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

// The cluster's map: one record of the database, "<generation> <name>".
// One record, read in one fetch, so that a reader never pairs one
// publication's generation with another's name. Its pair waits in the map
// folder's subfolder of that generation.
inline constexpr const char* kMapKey = "map";
struct ClusterMap {
    uint32_t generation = 0;
    std::string name;
};
std::string map_record(const ClusterMap& map);
// Empty when no map was published yet; an error for a record that does not
// read.
cloud::Result<std::optional<ClusterMap>> parse_map_record(const std::string& record);
// Attaches the database and fetches the record.
cloud::Result<std::optional<ClusterMap>> fetch_cluster_map(const Settings& settings);
inline std::string pair_folder(const Settings& settings, uint32_t generation)
{
    return settings.map_folder + "/" + std::to_string(generation);
}

// The group map's files in the map folder: the description and the map.
inline constexpr const char* kGroupMapDescription = "groupmap.txt";
inline constexpr const char* kGroupMap = "groupmap";

}  // namespace orvane::cluster
