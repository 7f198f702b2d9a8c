#include "auditfwd/upload_records.h"

#include "cloud/agent_log.h"
#include "cloud/appliance_db.h"

namespace orvane::auditfwd {

std::string UploadRecords::username(uint32_t uid)
{
    if (const auto it = usernames_.find(uid); it != usernames_.end())
        return it->second;
    auto name = cloud::cloud_user_name(config_dir_, uid);
    if (!name)
        return "unk_" + std::to_string(uid);
    usernames_.emplace(uid, name.value());
    return name.value();
}

void UploadRecords::load_identity()
{
    std::call_once(identity_once_, [this] {
        auto config = cloud::read_config_data(config_dir_);
        const cloud::ApplianceConfig values = config ? config.value() : cloud::ApplianceConfig{};
        agent::trace(agent::format("LocalRoot %s, ClientId %s, email %s", values.local_root.c_str(),
                                   values.client_id.c_str(), values.user.c_str()));
        domain_ = cloud::user_domain(values.user);
        local_root_ = values.local_root;
        client_id_ = values.client_id;
    });
}

nlohmann::ordered_json UploadRecords::record(const DecodedEvent& event, int64_t count)
{
    load_identity();
    // The local root's length is cut off the path without comparing it; a
    // path shorter than the root gives an empty file path.
    const std::string file_path = event.path.size() >= local_root_.size() ? event.path.substr(local_root_.size()) : "";
    nlohmann::ordered_json r;
    r["username"] = username(event.uid) + domain_;
    r["source"] = "HVX";
    r["filePath"] = file_path;
    r["size"] = event.size;
    r["fullRangeDownload"] = true;
    r["clientId"] = client_id_;
    r["clientIpAddress"] = event.ip_address;
    r["rangeHeader"] = "";
    r["eventTimestamp"] = event.time_sec;
    r["count"] = count;
    return r;
}

nlohmann::ordered_json UploadRecords::batch(const std::vector<const EventCache::Entry*>& entries)
{
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const EventCache::Entry* entry : entries)
        out.push_back(record(entry->event, entry->total_occurrences));
    return out;
}

}  // namespace orvane::auditfwd
