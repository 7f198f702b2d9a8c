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
    // The local root is cut off a path that starts with it. A path that does
    // not (the share mounted elsewhere on this machine) goes as it is, never
    // with some other prefix cut off.
    const std::string& root = own_local_root_.empty() ? local_root_ : own_local_root_;
    // Under it means at a component's end: /srv/share is not the root of
    // /srv/shared.
    const bool under_root = event.path.compare(0, root.size(), root) == 0 &&
                            (root.empty() || root.back() == '/' || event.path.size() == root.size() ||
                             event.path[root.size()] == '/');
    if (!under_root)
        agent::warning(agent::format("Audited path %s is not under the local root %s: sent as it is", event.path.c_str(),
                                  root.c_str()));
    const std::string file_path = under_root ? event.path.substr(root.size()) : event.path;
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
