// Turning held events into the JSON records the cloud receives. A record
// names the user by their cloud name (from the user mapping database,
// cached for the life of the process) followed by the appliance user's
// domain, and the file by its path below the local root; the domain, the
// local root and the client id are read once, with the first record.
//
// Only the transmission loop builds records; the caches need no lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "auditfwd/audit_event.h"
#include "auditfwd/event_cache.h"

namespace orvane::auditfwd {

class UploadRecords {
public:
    explicit UploadRecords(std::string config_dir) : config_dir_(std::move(config_dir)) {}

    // The mount point of the share on this machine, cut off the audited
    // paths in place of config.db's local root (which the nodes of a
    // cluster share, whatever their own mount points are). Empty: config.db's.
    void use_local_root(std::string root) { own_local_root_ = std::move(root); }

    // The cloud user name of a local user id: cached once found (also an
    // empty one); "unk_<id>", not cached, when the lookup fails.
    std::string username(uint32_t uid);

    // One record, keys in the cloud's order.
    nlohmann::ordered_json record(const DecodedEvent& event, int64_t count);
    // The batch of a cache's content, as a JSON array.
    nlohmann::ordered_json batch(const std::vector<const EventCache::Entry*>& entries);

private:
    void load_identity();

    std::string config_dir_;
    std::string own_local_root_;
    std::unordered_map<uint32_t, std::string> usernames_;
    std::once_flag identity_once_;
    std::string domain_, local_root_, client_id_;
};

}  // namespace orvane::auditfwd
