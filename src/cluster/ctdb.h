// What the appliance asks of CTDB, through Debian's ctdb tool: the nodes of
// the cluster and the records of a persistent database, the place where
// CTDB keeps cluster-wide state (replicated to every node, changed in
// transactions).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "cloud/result.h"

namespace orvane::cluster {

using cloud::Error;
using cloud::Result;

struct Node {
    unsigned pnn = 0;
    std::string address;
    bool connected = false;  // ctdbd runs there and this node reaches it
    bool healthy = false;    // connected, and no flag keeps it from serving
    bool this_node = false;
};

// The nodes as `ctdb -X status` lists them (deleted nodes are left out).
Result<std::vector<Node>> nodes();
// Parses the text of `ctdb -X status`.
Result<std::vector<Node>> parse_status(const std::string& text);

// Attaches the persistent database `db` (a node that never used it has
// none); attaching one that is attached changes nothing.
cloud::Status attach(const std::string& db);

// The value of `key` in the persistent database `db`; empty when there is
// no such record.
Result<std::string> fetch(const std::string& db, const std::string& key);

// Stores every record in one transaction: every node sees all of them or
// none. Keys and values are printable ASCII without double quotes.
cloud::Status store(const std::string& db, const std::vector<std::pair<std::string, std::string>>& records);

// True when `text` can be a key or a value of store().
bool storable(const std::string& text);

}  // namespace orvane::cluster
