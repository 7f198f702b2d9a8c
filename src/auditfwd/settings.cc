/*
 * Keeps the forwarder's settings as texts in a map backed by a JSON file, refreshes them from the
 * server and hands them out as checked integers. A download runs through AuditSettings::fetch into
 * Settings::fetch, whose merge tests the offers against the schema and writes to the JsonStorage
 * map; a flush then puts the map on disk. A read has the stored text converted by its schema type
 * and validated, with the schema's default as the fallback. Both paths share that one map under
 * its mutex, so readers see merged values before they reach the file.
 */
#include "auditfwd/settings.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include "cloud/agent_log.h"
#include "cloud/http.h"
#include "cloud/request.h"

namespace orvane::auditfwd {
namespace {

using nlohmann::json;

Error settings_error(const std::string& description) { return Error{"settings error: " + description}; }

// A value's text: texts as they are, numbers and booleans as JSON writes
// them.
std::string text_of(const json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// "/a/b" + "c/../d" cleaned as a path: no empty, "." or ".." elements left.
std::string clean_join(const std::string& base, const std::string& tail)
{
    // The kept elements form a stack: "/a/b" and "c/../d" push a, b and c, the ".." pops c, and d
    // follows, which gives "/a/b/d".
    std::vector<std::string> parts;
    for (const std::string& piece : {base, tail}) {
        std::stringstream in(piece);
        for (std::string element; std::getline(in, element, '/');) {
            // A leading, doubled or trailing slash yields an empty element, so "/a//b/" and "/a/b"
            // come out the same.
            if (element.empty() || element == ".")
                continue;
            if (element == "..") {
                // A ".." at the root is dropped, so "/a" with "../../b" gives "/b".
                if (!parts.empty())
                    parts.pop_back();
                continue;
            }
            parts.push_back(element);
        }
    }
    std::string out;
    for (const std::string& p : parts)
        out += "/" + p;
    return out.empty() ? "/" : out;
}

// Booleans from the server may come as numbers or texts.
bool fix_bool_server_setting(const json& value)
{
    // A real boolean passes unchanged; the other forms are mapped here so that they can pass a
    // boolean schema in the merge.
    if (value.is_boolean())
        return value.get<bool>();
    if (value.is_number())
        return value.get<double>() != 0;
    // The match is exact and in lower case: "yes" gives true, "Yes" gives false.
    if (value.is_string()) {
        const std::string t = value.get<std::string>();
        return t == "true" || t == "yes" || t == "on" || t == "1";
    }
    // Null, arrays and objects count as false, so for a boolean key they become an offered false
    // and not a missing value.
    return false;
}

// Reads stored texts, with a stricter rule than the one for server values: a text outside the two
// lists is an error, not false.
Result<json> parse_bool(const std::string& text)
{
    for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
        if (text == t)
            return json(true);
    for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
        if (text == f)
            return json(false);
    return Error{"strconv.ParseBool: parsing \"" + text + "\": invalid syntax"};
}

Result<json> parse_integer(const std::string& text)
{
    // strtoll reports overflow through errno and does not clear it on success, so an older ERANGE
    // would otherwise fail a good number.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // The whole text must be a number: "15" passes, while "15s" and "15.0" stop early and fail.
    // The empty text needs its own test, because there the end pointer also rests on the
    // terminator.
    if (text.empty() || end == nullptr || *end != '\0' || errno == ERANGE)
        return Error{"strconv.ParseInt: parsing \"" + text + "\": invalid syntax"};
    return json(value);
}

}  // namespace

// ---------------------------------------------------------------------------
// Schema

// Every number has a range a forwarder can work with; a value outside it
// (from the cloud or the store) gives the default. A pause of 0 would spin
// the transmission loop; queue and batch sizes beyond 100,000 files or
// records, or a pause or duplicate window beyond an hour, are no setting
// an operator means.
const json& config_schema()
{
    // Parsed on the first call and kept for the life of the program, so references and pointers
    // into it stay valid.
    static const json schema = json::parse(R"({
        "$schema": "http://json-schema.org/draft-07/schema#",
        "title": "Audit Events Daemon Config",
        "description": "Configuration of the Tebrix Audit Events daemon service",
        "type": "object",
        "properties": {
            "audit.maxPendingFiles": {"type": "integer", "default": 500, "minimum": 1, "maximum": 100000},
            "audit.waitIntervalSeconds": {"type": "integer", "default": 15, "minimum": 1, "maximum": 3600},
            "audit.skipDuplicatesIntervalSec": {"type": "integer", "default": 15, "minimum": 0, "maximum": 3600},
            "audit.skipEventCacheMaxSize": {"type": "integer", "default": 500, "minimum": 1, "maximum": 100000}
        }
    })");
    return schema;
}

// ---------------------------------------------------------------------------
// JsonStorage

Result<std::unique_ptr<JsonStorage>> JsonStorage::open(const std::string& path)
{
    // The constructor is private, out of reach of make_unique, hence the plain new.
    std::unique_ptr<JsonStorage> storage(new JsonStorage(path));
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        // The stream carries no error code of its own; errno from the failed open tells a missing
        // file, which is a normal first start, from one that cannot be opened.
        if (errno == ENOENT)
            return storage;
        return Error{"open " + path + ": " + std::strerror(errno)};
    }
    std::stringstream text;
    text << in.rdbuf();
    if (in.bad())
        return Error{"read " + path + ": " + std::strerror(errno)};
    // With exceptions turned off, bad JSON comes back as a discarded value, which the next test
    // turns into an error.
    const json document = json::parse(text.str(), nullptr, false);
    if (document.is_discarded() || !document.is_object())
        return Error{path + ": not a JSON object"};
    for (const auto& [key, value] : document.items()) {
        // One value of another type refuses the whole file: "500" in quotes loads, a bare 500 does
        // not.
        if (!value.is_string())
            return Error{path + ": the value of " + key + " is not a text"};
        // No lock is needed yet, as the store has not been handed to a caller.
        storage->cache_[key] = value.get<std::string>();
    }
    return storage;
}

// Returns a copy, so the text stays valid once the lock is released and another thread changes the
// map.
std::optional<std::string> JsonStorage::get(const std::string& key) const
{
    std::lock_guard lock(mutex_);
    const auto it = cache_.find(key);
    return it == cache_.end() ? std::nullopt : std::optional<std::string>(it->second);
}

// Changes memory alone; the file follows at the next flush. The number 500 is kept as the text
// "500", and the companion entries of the key are left as they are.
void JsonStorage::set(const std::string& key, const json& value)
{
    std::lock_guard lock(mutex_);
    cache_[key] = text_of(value);
}

void JsonStorage::del(const std::string& key)
{
    std::lock_guard lock(mutex_);
    cache_.erase(key);
}

bool JsonStorage::exists(const std::string& key) const
{
    std::lock_guard lock(mutex_);
    return cache_.count(key) != 0;
}

// Records the server's value in any case but makes it effective only where no local change stands.
// With a local 200 marked "true", an offered 500 goes to ".serverValue" and the key keeps 200. A
// mark with a text other than "false" also protects the local value.
void JsonStorage::apply_value_from_server(const std::string& key, const json& value)
{
    std::lock_guard lock(mutex_);
    cache_[key + ".serverValue"] = text_of(value);
    const auto local = cache_.find(key + ".locallyModified");
    if (local == cache_.end() || local->second == "false")
        cache_[key] = text_of(value);
}

void JsonStorage::restore_server_value(const std::string& key)
{
    std::lock_guard lock(mutex_);
    const auto server = cache_.find(key + ".serverValue");
    if (server != cache_.end()) {
        cache_[key] = server->second;
        cache_[key + ".locallyModified"] = "false";
    } else {
        // With no server value to return to, the key goes missing; get_int then gives the default
        // until a merge fills it again.
        cache_.erase(key);
        cache_.erase(key + ".locallyModified");
    }
}

std::map<std::string, std::string> JsonStorage::snapshot() const
{
    std::lock_guard lock(mutex_);
    return cache_;
}

// Works on a snapshot, so the lock is not held during disk writes and readers are not kept
// waiting. Two flushes must not overlap, since they would share one temporary file.
Status JsonStorage::flush() const
{
    const std::map<std::string, std::string> all = snapshot();
    json document = json::object();
    for (const auto& [key, value] : all)
        document[key] = value;
    std::string shown;
    for (const auto& [key, value] : all)
        shown += (shown.empty() ? "" : " ") + key + ":" + value;
    agent::debug("Flushing JsonStorage, cache: map[" + shown + "]");
    // Written beside and renamed: a reader never sees half a file.
    const std::string text = document.dump(4);
    // The temporary file lies in the same directory as the target, because rename replaces a file
    // atomically only within one file system.
    const std::string tmp = path_ + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return Error{"open " + tmp + ": " + std::strerror(errno)};
    // The umask can narrow the mode given to open, and a leftover temporary file keeps its old
    // one; this sets the mode in both cases.
    fchmod(fd, 0644);
    // A short write counts as a failure. The fsync comes before the rename so that the final name
    // does not come to point at data that has not reached the disk.
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
    // Saved here because close may change errno.
    const int err = errno;
    close(fd);
    if (!written || rename(tmp.c_str(), path_.c_str()) != 0) {
        // The previous store file stays in place when writing or renaming fails.
        unlink(tmp.c_str());
        return Error{"write " + path_ + ": " + std::strerror(written ? errno : err)};
    }
    return cloud::done();
}

// ---------------------------------------------------------------------------
// Settings

struct Settings::Validators {
    // Holds the keys whose part of the schema parsed; validate refuses a key that has no entry
    // here.
    std::map<std::string, std::unique_ptr<valijson::Schema>> by_key;
};

// Prepares one validator for each usable property up front, so validate has just a lookup and a
// check to do. A schema without a "properties" object leaves the set empty, and keys() reports the
// error later.
Settings::Settings(json schema, JsonStorage& storage)
    : schema_(std::move(schema)), storage_(storage), validators_(std::make_unique<Validators>())
{
    const json* properties = schema_.contains("properties") ? &schema_["properties"] : nullptr;
    if (properties == nullptr || !properties->is_object())
        return;
    for (const auto& [key, sub] : properties->items()) {
        if (!sub.is_object())
            continue;
        auto parsed = std::make_unique<valijson::Schema>();
        valijson::SchemaParser parser;
        const valijson::adapters::NlohmannJsonAdapter adapter(sub);
        try {
            parser.populateSchema(adapter, *parsed);
        } catch (const std::exception& e) {
            // A bad part costs its own key alone: that key fails validation, so the merge gives it
            // the default if it has one.
            agent::error("Invalid json schema for " + key + ": " + e.what());
            continue;
        }
        validators_->by_key[key] = std::move(parsed);
    }
}

// Defined here, where Validators is a complete type; the unique_ptr in the header could not
// destroy it.
Settings::~Settings() = default;

// The names come out sorted, as nlohmann::json keeps object keys in order.
Result<std::vector<std::string>> Settings::keys() const
{
    const auto it = schema_.find("properties");
    if (it == schema_.end() || !it->is_object())
        return settings_error("Invalid json schema: value of 'properties' is invalid");
    std::vector<std::string> out;
    for (const auto& [key, value] : it->items())
        out.push_back(key);
    return out;
}

// The pointer leads into schema_, which does not change after construction, so it is valid as long
// as this object lives.
Result<const json*> Settings::property(const std::string& key) const
{
    const auto properties = schema_.find("properties");
    if (properties == schema_.end() || !properties->is_object())
        return settings_error("Invalid json schema: value of 'properties' is invalid");
    const auto it = properties->find(key);
    if (it == properties->end() || !it->is_object())
        return settings_error("Invalid json schema: value of property " + key + " is invalid");
    return &*it;
}

Result<std::string> Settings::key_type(const std::string& key) const
{
    auto p = property(key);
    if (!p)
        return p.error();
    const auto it = p.value()->find("type");
    // A property without a type is treated as text.
    if (it == p.value()->end())
        return std::string("string");
    if (!it->is_string())
        return settings_error("invalid schema: type of " + key + " should be a string");
    return it->get<std::string>();
}

Result<std::string> Settings::get_string(const std::string& key) const
{
    if (auto value = storage_.get(key))
        return *value;
    return settings_error("no such key " + key);
}

// Converts by type without checking ranges: a stored "0" for a key with minimum 1 comes back as 0,
// and get_int rejects it afterwards. Types other than integer and boolean come back as text.
Result<json> Settings::get(const std::string& key) const
{
    auto text = get_string(key);
    if (!text)
        return text.error();
    auto type = key_type(key);
    if (!type)
        return type.error();
    if (type.value() == "integer") {
        auto value = parse_integer(text.value());
        // Wrapped again so that a parse error carries the same prefix as the others.
        return value ? value : Result<json>(settings_error(value.error().text));
    }
    if (type.value() == "boolean") {
        auto value = parse_bool(text.value());
        return value ? value : Result<json>(settings_error(value.error().text));
    }
    return json(text.value());
}

Status Settings::validate(const std::string& key, const json& value) const
{
    const auto it = validators_->by_key.find(key);
    if (it == validators_->by_key.end())
        return settings_error("Invalid json schema: value of property " + key + " is invalid");
    valijson::Validator validator;
    valijson::ValidationResults results;
    const valijson::adapters::NlohmannJsonAdapter target(value);
    if (validator.validate(*it->second, target, &results))
        return cloud::done();
    valijson::ValidationResults::Error first;
    std::string description = "invalid value";
    if (results.popError(first))
        description = first.description;
    return settings_error(description);
}

// Validates before touching the store, so a refused value changes nothing. The mark set beside the
// value keeps later merges from replacing it; writing the file is left to a flush.
Status Settings::set(const std::string& key, const json& value)
{
    if (auto valid = validate(key, value); !valid)
        return valid;
    storage_.set(key, value);
    storage_.set(key + ".locallyModified", json("true"));
    return cloud::done();
}

Result<std::chrono::system_clock::time_point> Settings::updated_at() const
{
    const auto text = storage_.get("updatedAt");
    // Without a recorded download the result is the clock's epoch, which reads as very old and is
    // not an error.
    if (!text)
        return std::chrono::system_clock::time_point{};
    auto seconds = parse_integer(*text);
    if (!seconds)
        return settings_error(seconds.error().text);
    return std::chrono::system_clock::time_point{std::chrono::seconds(seconds.value().get<int64_t>())};
}

Status Settings::merge_server_settings(const json& settings)
{
    auto all = keys();
    if (!all)
        return all.error();
    // The loop runs over the schema's keys, so unknown names from the server are ignored and do
    // not reach the store.
    for (const std::string& key : all.value()) {
        auto p = property(key);
        if (!p)
            return p.error();
        const json& schema = *p.value();
        auto type = key_type(key);
        if (!type)
            return type.error();
        std::optional<json> value;
        if (settings.contains(key)) {
            json offered = settings[key];
            if (type.value() == "boolean")
                offered = fix_bool_server_setting(offered);
            // An offered 0 for audit.maxPendingFiles fails the minimum of 1, value stays empty,
            // and the default 500 is applied in its place.
            if (validate(key, offered))
                value = offered;
        }
        if (!value) {
            const auto def = schema.find("default");
            // With neither a valid offer nor a default, the entries already stored for this key
            // stay as they are.
            if (def == schema.end())
                continue;
            value = *def;
        }
        // A floating-point 15.0 would be stored as "15.0", which parse_integer refuses on reading;
        // cast to an integer it becomes "15".
        if (type.value() == "integer" && value->is_number())
            value = static_cast<int64_t>(std::trunc(value->get<double>()));
        storage_.apply_value_from_server(key, *value);
    }
    return cloud::done();
}

// The store is untouched until the response has passed the checks on status, JSON and "settings".
// The merge comes next and "updatedAt" last, so a failed download does not look like a recent one.
// Saving to disk is the caller's step.
Status Settings::fetch(const Credentials& credentials, const std::string& revision, const std::string& path)
{
    // Taken before the request, so the recorded time is not later than the moment the server
    // answered.
    const auto noted = std::chrono::system_clock::now();
    auto url = join_url_path(credentials.domain, path);
    if (!url)
        return settings_error(url.error().text);
    const std::string request_id = cloud::new_request_id();
    cloud::HttpRequest request;
    request.method = "GET";
    request.url = url.value();
    request.headers = {{"Authorization", cloud::authorization(credentials.token)},
                       {"Orvane-Client-Id", credentials.client_id},
                       {"Orvane-Client-Revision", revision},
                       {"X-Orvane-Request-Id", request_id}};
    auto response = cloud::http_send(request);
    if (!response)
        return settings_error(response.error().text);
    if (response->status < 200 || response->status > 299)
        return settings_error(agent::format("failed to perform a request to the server, status code: %ld, "
                                            "X-Orvane-Request-Id: %s",
                                            response->status, request_id.c_str()));
    const json body = json::parse(response->body, nullptr, false);
    if (body.is_discarded() || !body.is_object())
        return settings_error("invalid JSON in the server response");
    const auto settings = body.find("settings");
    if (settings == body.end() || !settings->is_object())
        return settings_error("invalid settings in the server response");
    if (auto merged = merge_server_settings(*settings); !merged)
        return merged;
    storage_.set("updatedAt",
                 json(std::to_string(std::chrono::duration_cast<std::chrono::seconds>(noted.time_since_epoch()).count())));
    return cloud::done();
}

// ---------------------------------------------------------------------------
// AuditSettings

AuditSettings::AuditSettings(std::unique_ptr<JsonStorage> storage)
    : storage_(std::move(storage)), settings_(std::make_unique<Settings>(config_schema(), *storage_))
{
}

Result<std::unique_ptr<AuditSettings>> AuditSettings::open(const std::string& path)
{
    auto storage = JsonStorage::open(path);
    if (!storage)
        return storage.error();
    // The member storage_ is declared before settings_: it exists when Settings takes its
    // reference and is destroyed after it.
    return std::unique_ptr<AuditSettings>(new AuditSettings(std::move(storage).value()));
}

Status AuditSettings::fetch(const std::string& token, const std::string& client_id, const std::string& domain)
{
    const auto now = std::chrono::steady_clock::now();
    // The flag is needed beside the time: a steady clock may count from boot, and its zero value
    // would then pass for a recent download during the first hour.
    if (fetched_ && now - last_fetched_at_ < std::chrono::hours(1))
        return cloud::done();
    if (auto fetched = settings_->fetch({token, client_id, domain}, cloud::kClientRevision, "v5/settings"); !fetched)
        return fetched;
    agent::info("Successfully fetched server settings:");
    if (auto all = settings_->keys()) {
        for (const std::string& key : all.value()) {
            auto text = settings_->get_string(key);
            agent::info("\t" + key + " = " + (text ? text.value() : "(error)"));
        }
    } else {
        agent::error("Failed to get a list of keys: " + all.error().text);
    }
    // A failed flush returns before the time is noted, so the next call downloads again, though
    // the merged values are already in use in memory.
    if (auto flushed = storage_->flush(); !flushed)
        return flushed;
    last_fetched_at_ = now;
    fetched_ = true;
    return cloud::done();
}

// The key must be one of the schema's properties, because the fallback looks its default up there
// without a check.
int64_t AuditSettings::get_int(const std::string& key) const
{
    auto value = settings_->get(key);
    // A hand-edited store can hold what the schema refuses (a queue limit of
    // 0 would delete every audit file as it arrives): such a value counts as
    // missing.
    const Status valid = value ? settings_->validate(key, value.value()) : Status(value.error());
    if (valid && value.value().is_number_integer())
        return value.value().get<int64_t>();
    // Reached for a missing, unreadable or out-of-range value. The store is not corrected, so the
    // warning repeats on later reads until the value changes.
    const json def = config_schema()["properties"][key]["default"];
    agent::warning("Failed to get value of " + key + ": " + (valid ? "not an integer" : valid.error().text) +
                   ". Using default " + def.dump());
    return def.get<int64_t>();
}

Result<std::string> join_url_path(const std::string& url, const std::string& path)
{
    CURLU* u = curl_url();
    if (u == nullptr)
        return Error{"out of memory"};
    std::string out;
    // Both pointers start as null because curl_free runs on them even when an earlier step failed,
    // and it accepts null.
    char* old_path = nullptr;
    char* whole = nullptr;
    const CURLUcode parsed = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
    // The steps stop at the first failure and leave out empty, which marks the error below. On
    // success a URL with the path "/api" joined with "v5/settings" gets the path
    // "/api/v5/settings".
    if (parsed == CURLUE_OK && curl_url_get(u, CURLUPART_PATH, &old_path, 0) == CURLUE_OK &&
        curl_url_set(u, CURLUPART_PATH, clean_join(old_path, path).c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_URL, &whole, 0) == CURLUE_OK)
        out = whole;
    curl_free(old_path);
    curl_free(whole);
    curl_url_cleanup(u);
    // A failure after a good parse has no code saved, so it is reported as malformed input.
    if (out.empty())
        return Error{"parse \"" + url + "\": " + curl_url_strerror(parsed != CURLUE_OK ? parsed : CURLUE_MALFORMED_INPUT)};
    return out;
}

}  // namespace orvane::auditfwd
