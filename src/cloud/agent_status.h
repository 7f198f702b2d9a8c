// An agent's status file: a small JSON object that the agent rewrites after
// each delivery and each failed one, for orvane-status and monitoring:
//
//   {"agent": "auditfwd", "updated": "2024-05-01 10:00:00",
//    "updated_epoch": 1714557600,
//    "last_delivered": "2024-05-01 10:00:00, 12 events from 2 audit files",
//    "last_delivered_epoch": 1714557600, "queue_length": 3, "last_error": ""}
//
// "last_error" holds the text of the last failure and is emptied by the
// next delivery; "last_delivered" is "none" until the first one (a
// restarted agent keeps the one its file holds).
//
// The file is written whole or not at all: a temporary file in the same
// folder (created 0755 when missing) is written, made 0644 and renamed over
// it. Nothing is synced to disk: the file is a view, not a record, and a
// write must never slow the agent. A write that fails is logged once (the
// first time) and otherwise ignored: the agent goes on as if it had
// succeeded. Each agent has one writer; a mutex makes its calls whole.
#pragma once

#include <cstddef>
#include <ctime>
#include <mutex>
#include <string>

namespace orvane::cloud {

class AgentStatus {
public:
    // `agent` names the agent in the file; `path` is where it is written.
    AgentStatus(std::string agent, std::string path);

    // A batch was delivered: `batch` says what it was ("12 events"),
    // `queue_length` what still waits. Clears the last error.
    void delivered(const std::string& batch, size_t queue_length);
    // A delivery (or the cycle that leads to one) failed with `error`.
    void failed(const std::string& error, size_t queue_length);

    const std::string& path() const { return path_; }

private:
    void write(time_t now);

    std::mutex mutex_;
    const std::string agent_;
    const std::string path_;
    std::string last_delivered_ = "none";
    time_t last_delivered_epoch_ = 0;
    size_t queue_length_ = 0;
    std::string last_error_;
    bool failure_logged_ = false;
};

}  // namespace orvane::cloud
