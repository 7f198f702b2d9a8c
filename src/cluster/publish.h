// Publishing one map to every node of a cluster, so that all switch
// together. The pair goes into the cluster's map folder (on the cluster
// file system, so every node reads the same files); every connected node
// prepares it (builds it beside the map in force and persists it beside
// its map file); the cluster's generation is stored in CTDB's persistent
// database; then every node that prepared commits, which is one switch of
// its map slots. The nodes disagree only between their commits, which run
// side by side: the moments of the switches, from each node's permission
// log, give the window.
//
// A node that did not prepare or commit (down, failing) is left behind:
// its generation is not the cluster's, so CTDB's monitor finds it unhealthy
// (orvane-cluster check) and it serves nothing until it has caught up.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cluster/settings.h"

namespace orvane::cluster {

struct PublishOptions {
    std::string size_file, data_file;
    bool force = false;   // publish a generation older than the cluster's
    int timeout = 120;    // seconds a node may take to prepare, and to commit
};

struct NodeOutcome {
    unsigned pnn = 0;
    bool prepared = false;
    bool committed = false;
    long long switched_us = -1;  // when the node switched, microseconds since the epoch (its clock)
    std::string said;            // what the node's orvane-load printed
};

struct PublishReport {
    int status = 0;  // the exit status orvane-cluster gives
    std::vector<NodeOutcome> nodes;
    std::optional<long long> window_us;  // the last switch less the first
};

enum PublishStatus { kPublished = 0, kRefused = 1, kUsage = 2, kUnreachable = 3, kPartly = 4 };

// Publishes and says what happened on standard output as it goes.
PublishReport publish(const Settings& settings, const PublishOptions& options);

// Writes the group map of `description` on every connected node. The
// description, checked here first, and the map made from it are kept in the
// cluster's map folder ("groupmap.txt", "groupmap"), so that a node that
// missed it finds its map differs from the cluster's and writes it from
// there (orvane-cluster check). Returns the exit status.
int publish_groupmap(const Settings& settings, const std::string& description, int timeout);

// The folder of this program (the other tools are installed beside it).
std::string program_folder();

// `word` quoted for the shell that runs a command on another node; empty
// when it cannot be (it holds a quote or a control character).
std::string shell_quoted(const std::string& word);

// The moment a commit's line names ("... generation 43 at 1797511826.123456"),
// in microseconds; -1 when `text` holds no such line.
long long switched_at(const std::string& text);

}  // namespace orvane::cluster
