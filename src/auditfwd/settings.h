// The forwarder's cloud-managed tunables: a JSON Schema (draft 7) that
// names the four keys with their types, defaults and minimums; a store that
// keeps them in a local JSON file of texts; an hourly download of the
// server's values and their merge; and an integer accessor that falls back
// to the schema's default.
//
// The store file maps each key to its effective value as text, the key
// followed by ".serverValue" to the server's last value, the key followed by
// ".locallyModified" to "true" while a local value must win over the
// server's, and "updatedAt" to the time of the last download. It is written
// with sorted keys and four blanks of indentation, replaced whole.
//
// The store is read by the event consumer (the queue limit) and by the
// transmission loop, and rewritten by the loop's merge: its map has a lock
// of its own. Everything else here belongs to the transmission loop.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/result.h"

namespace orvane::auditfwd {

using cloud::Error;
using cloud::Result;
using cloud::Status;

inline constexpr const char* kMaxPendingFiles = "audit.maxPendingFiles";
inline constexpr const char* kWaitIntervalSeconds = "audit.waitIntervalSeconds";
inline constexpr const char* kSkipDuplicatesIntervalSec = "audit.skipDuplicatesIntervalSec";
inline constexpr const char* kSkipEventCacheMaxSize = "audit.skipEventCacheMaxSize";

// The schema document.
const nlohmann::json& config_schema();

// The JSON file of texts behind the settings.
class JsonStorage {
public:
    // A missing file gives an empty store; an unreadable one, or one that is
    // not a JSON object of texts, an error.
    static Result<std::unique_ptr<JsonStorage>> open(const std::string& path);

    std::optional<std::string> get(const std::string& key) const;
    void set(const std::string& key, const nlohmann::json& value);
    void del(const std::string& key);
    bool exists(const std::string& key) const;
    void apply_value_from_server(const std::string& key, const nlohmann::json& value);
    void restore_server_value(const std::string& key);
    Status flush() const;
    std::map<std::string, std::string> snapshot() const;

private:
    explicit JsonStorage(std::string path) : path_(std::move(path)) {}
    std::string path_;
    mutable std::mutex mutex_;
    std::map<std::string, std::string> cache_;
};

// The settings library over a schema and a store. Its errors read
// "settings error: " and a description.
class Settings {
public:
    Settings(nlohmann::json schema, JsonStorage& storage);
    ~Settings();

    Result<std::vector<std::string>> keys() const;
    Result<std::string> key_type(const std::string& key) const;
    Result<std::string> get_string(const std::string& key) const;
    Result<nlohmann::json> get(const std::string& key) const;
    Status validate(const std::string& key, const nlohmann::json& value) const;
    Status set(const std::string& key, const nlohmann::json& value);
    void restore_server_value(const std::string& key) { storage_.restore_server_value(key); }
    Result<std::chrono::system_clock::time_point> updated_at() const;

    struct Credentials {
        std::string token;
        std::string client_id;
        std::string domain;  // the parsed base URL
    };
    // One download of the server's values and their merge into the store.
    Status fetch(const Credentials& credentials, const std::string& revision, const std::string& path);
    // The merge alone: for every key of the schema, the server's value when
    // it is valid, else the key's default, applied as the server's value.
    Status merge_server_settings(const nlohmann::json& settings);

private:
    Result<const nlohmann::json*> property(const std::string& key) const;

    nlohmann::json schema_;
    JsonStorage& storage_;
    struct Validators;
    std::unique_ptr<Validators> validators_;
};

// The forwarder's settings: the store at its configured path, the schema,
// and the hourly refresh.
class AuditSettings {
public:
    static Result<std::unique_ptr<AuditSettings>> open(const std::string& path);

    // Downloads and stores the server's values unless that happened less
    // than an hour ago.
    Status fetch(const std::string& token, const std::string& client_id, const std::string& domain);

    int64_t get_int(const std::string& key) const;
    int64_t max_pending_files() const { return get_int(kMaxPendingFiles); }
    int64_t wait_interval_seconds() const { return get_int(kWaitIntervalSeconds); }
    int64_t skip_duplicates_interval_sec() const { return get_int(kSkipDuplicatesIntervalSec); }
    int64_t skip_event_cache_max_size() const { return get_int(kSkipEventCacheMaxSize); }

    Settings& inner() { return *settings_; }

private:
    AuditSettings(std::unique_ptr<JsonStorage> storage);
    std::unique_ptr<JsonStorage> storage_;
    std::unique_ptr<Settings> settings_;
    std::chrono::steady_clock::time_point last_fetched_at_{};
    bool fetched_ = false;
};

// A URL with its path replaced by the clean join of its own path and
// `path` (query and fragment kept); an error when the URL does not parse.
Result<std::string> join_url_path(const std::string& url, const std::string& path);

}  // namespace orvane::auditfwd
