// What orvane-status reads: the appliance's state from its fixed paths, its
// IPC objects and the agents' status files, read-only, and the health that
// follows from it.
#pragma once

#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvane::tools {

enum class Health { healthy = 0, degraded = 1, not_enforcing = 2 };

struct StatusLimits {
    long audit_max_age = 900;   // seconds: an older waiting audit file is a backlog
    int staging_full_pct = 90;  // fill at which the staging buffer counts as full
};

struct Status {
    nlohmann::json state;              // every value shown, as JSON
    Health health = Health::healthy;
    std::vector<std::string> reasons;  // why it is not healthy
    // Each check made and whether it passed, in the order made ("daemon",
    // "messenger", "map", "last_load", "configuration", "staging",
    // "audit_backlog", "auditfwd", "reporting"). A check that could not be
    // made (no staging buffer to measure) is left out. Health is healthy
    // exactly when every check passed.
    std::vector<std::pair<std::string, bool>> checks;
    time_t time = 0;                   // when the state was read
};

Status probe_status(const StatusLimits& limits);

// The screen of orvane-status.
std::string status_text(const Status& status);

// The state in Prometheus's text exposition format (version 0.0.4), as node
// exporter's textfile collector reads it.
std::string status_prometheus(const Status& status);
// The whole of the metrics when the state could not be read (not root).
std::string status_prometheus_unreadable();

}  // namespace orvane::tools
