// The name of this node of a clustered Samba, for what the agents send the
// cloud: several nodes share one appliance identity (one client id), and
// the name tells their data apart where a format has room for it. A machine
// without cluster settings (/etc/orvane/cluster.conf) is no node of a
// cluster, and the agents send exactly what they sent before.
#pragma once

#include <optional>
#include <string>

namespace orvane::cloud {

// "CLUSTER:node name" of the cluster settings, else the host name; nothing
// when there are no cluster settings. A name that is not printable ASCII,
// or holds a slash (it also names files), is no name.
std::optional<std::string> node_name();
std::optional<std::string> node_name(const std::string& cluster_conf);

}  // namespace orvane::cloud
