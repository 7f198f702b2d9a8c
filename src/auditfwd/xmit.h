// The transmission side of the forwarder: the pending queue of audit files,
// the duplicate-suppression cache, the settings, and the loop that turns
// queued files into uploads.
//
// Each cycle refreshes the settings (at most hourly), takes up to 6 of the
// oldest queued files, reads their events into the cache (temporary-file
// events dropped), uploads the cache's content as one JSON batch, and then
// deletes the files whose events were delivered or queues the others again.
// A cache that fills up forces an upload in the middle of a cycle; the files
// wholly delivered by it are deleted at once, and the queue remembers how
// much of the file being read was delivered, so that it is not sent twice.
//
// The files on disk are the only copy that counts: after a failed upload
// the cache is emptied and the files are read again later, so every event
// is counted once. Nothing is deleted before its events were delivered, so
// whatever a stop or a crash interrupts is read again from the files left
// on disk (a crash can send the events of its cycle twice, never lose
// them).
//
// After each upload the status file says what was delivered, how many
// files wait in the queue (with the cycle's own files not yet delivered),
// and the last failure, which the next delivery clears.
//
// Locks: the queue lock guards the pending queue only; it is held by
// add_file (the event consumer, the initial scan, re-queueing) and while a
// cycle takes its files, never while files are read or sent. The cache and
// the upload records belong to the loop's thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "auditfwd/event_cache.h"
#include "auditfwd/file_heap.h"
#include "auditfwd/settings.h"
#include "cloud/agent_status.h"
#include "cloud/stop_signal.h"
#include "auditfwd/upload_records.h"

namespace orvane::auditfwd {

using cloud::StopSignal;

inline constexpr size_t kFilesPerCycle = 6;

class Xmit {
public:
    Xmit(std::string config_dir, std::unique_ptr<AuditSettings> settings, const StopSignal& stop);

    // Queues an audit file by its modification time; at the queue limit the
    // oldest queued files are deleted first. `delivered`: the bytes at its
    // start whose events were delivered already.
    void add_file(const std::string& path, size_t delivered = 0);
    size_t pending() const;

    // The transmission loop; returns once the stop is raised.
    void run();

    // One cycle's parts, for tests.
    void update_settings();
    std::vector<FileItem> take_files();
    void process_audit_files(const std::vector<FileItem>& files);

    struct SendResult {
        std::optional<cloud::Error> error;
        long status = 0;
        size_t events = 0;  // in the batch
        bool delivered() const { return !error && status <= 400; }
        // Why it was not delivered.
        std::string failure() const;
    };
    SendResult send_data();

    EventCache& cache() { return cache_; }
    UploadRecords& records() { return records_; }

private:
    std::string config_dir_;
    std::unique_ptr<AuditSettings> settings_;
    const StopSignal& stop_;
    mutable std::mutex mutex_;
    FileHeap pending_files_;
    EventCache cache_;
    UploadRecords records_;
    cloud::AgentStatus status_;
    // This node's name on a clustered Samba, sent in a header of its own.
    std::optional<std::string> node_name_;
};

// The deciphered access token of the appliance in `config_dir`.
cloud::Result<std::string> access_token(const std::string& config_dir);

}  // namespace orvane::auditfwd
