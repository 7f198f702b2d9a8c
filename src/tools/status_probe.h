// What orvane-status reads: the appliance's state from its fixed paths, its
// IPC objects and the agents' status files, read-only, and the health that
// follows from it.
#pragma once

#include <string>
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
};

Status probe_status(const StatusLimits& limits);

// The screen of orvane-status.
std::string status_text(const Status& status);

}  // namespace orvane::tools
