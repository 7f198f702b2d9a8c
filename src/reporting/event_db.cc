/*
 * Keeps events and the agent's key/value state in one SQLite file. open() makes the folder and the
 * tables if needed and hands back the object that owns the handle. The calls that use the tables
 * take the mutex, refuse if the database is closed, then prepare a statement, bind its values and
 * step it. Properties are stored as JSON text, written by properties_json and read back by
 * parse_properties.
 */
#include "reporting/event_db.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "cloud/agent_log.h"
#include "reporting/json_text.h"
#include "reporting/system_error.h"

namespace orvane::reporting {
namespace {

using cloud::Error;
using cloud::wrap;

// Runs on every open, so both statements must leave existing tables alone. The UNIQUE constraint
// is what lets store_event drop a duplicate; the `properties` text is part of it, so equal
// properties must encode to equal text.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS events (name TEXT NOT NULL, module TEXT NOT NULL, timestamp INTEGER, "
    "properties TEXT, UNIQUE(name, module, timestamp, properties));"
    "CREATE TABLE IF NOT EXISTS info (key TEXT NOT NULL PRIMARY KEY, value TEXT);";

// Another reader of the file (an operator's sqlite3) may hold it briefly.
constexpr int kBusyTimeoutMs = 5000;

cloud::Result<std::unique_ptr<EventDB>> fail_open(const Error& error)
{
    return wrap("Failed to initialize events database", error);
}

}  // namespace

std::string properties_json(const Properties& properties)
{
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, value] : properties)
        object[key] = value;
    return json_text(object);
}

// JSON null reads as no properties and a null value as empty text; any other value that is not
// text fails the whole parse: {"a":null} gives a = "", {"a":1} an error.
cloud::Result<Properties> parse_properties(const std::string& text)
{
    nlohmann::json json;
    try {
        json = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return Error{e.what()};
    }
    Properties properties;
    if (json.is_null())
        return properties;
    if (!json.is_object())
        return Error{std::string("properties are a JSON ") + json.type_name() + ", not an object"};
    for (const auto& [key, value] : json.items()) {
        if (value.is_null())
            properties[key] = "";
        else if (value.is_string())
            properties[key] = value.get<std::string>();
        else
            return Error{"property \"" + key + "\" is a JSON " + value.type_name() + ", not a text"};
    }
    return properties;
}

cloud::Result<std::unique_ptr<EventDB>> EventDB::open(const std::string& path)
{
    const std::string dir = std::filesystem::path(path).parent_path().string();
    struct stat st{};
    if (!dir.empty() && ::stat(dir.c_str(), &st) != 0) {
        const int error = errno;
        if (error == EACCES) {
            const Error reason{"stat " + dir + ": " + errno_text(error)};
            agent::error("Failed to initialize the database: " + reason.text);
            return fail_open(reason);
        }
        // EEXIST is accepted: something else may have made the folder since the stat. The umask
        // cuts mkdir's mode (077 would turn 0751 into 0700), hence the chmod.
        if (::mkdir(dir.c_str(), 0751) != 0 && errno != EEXIST)
            return fail_open(wrap("Failed to initialize the database " + path,
                                  Error{"mkdir " + dir + ": " + errno_text(errno)}));
        ::chmod(dir.c_str(), 0751);
    }
    auto db = cloud::Database::open_read_write(path);
    if (!db)
        return fail_open(wrap("Failed to initialize the database " + path, db.error()));
    // Set before the schema runs, so that creating the tables also waits for a lock held
    // elsewhere.
    sqlite3_busy_timeout(db.value().handle(), kBusyTimeoutMs);
    if (auto schema = db.value().execute(kSchema); !schema)
        return fail_open(wrap("Failed to initailize the database table", schema.error()));
    return std::unique_ptr<EventDB>(new EventDB(std::move(db).value()));
}

// A duplicate is no failure: OR IGNORE skips the insert and the step still succeeds, so the caller
// cannot tell it from a new row.
cloud::Status EventDB::store_event(const Event& event)
{
    const auto fail = [](const Error& e) { return wrap("Failed to store event", e); };
    // Declared before the statement, so that the statement is destroyed while the mutex is still
    // held.
    std::lock_guard lock(mutex_);
    if (closed_)
        return fail(Error{"the database is closed"});
    auto stmt = db_.prepare("INSERT OR IGNORE INTO events (name, module, timestamp, properties) VALUES (?, ?, ?, ?)");
    if (!stmt)
        return fail(stmt.error());
    cloud::Statement& s = stmt.value();
    for (auto bound : {s.bind(1, event.name), s.bind(2, event.module),
                       s.bind(3, static_cast<int64_t>(event.timestamp)), s.bind(4, properties_json(event.properties))})
        if (!bound)
            return fail(bound.error());
    if (auto stepped = s.step(); !stepped)
        return fail(stepped.error());
    return cloud::done();
}

cloud::Result<uint64_t> EventDB::events_count()
{
    const auto fail = [](const Error& e) { return wrap("Failed to get events count", e); };
    std::lock_guard lock(mutex_);
    if (closed_)
        return fail(Error{"the database is closed"});
    auto stmt = db_.prepare("SELECT COUNT(*) FROM events");
    if (!stmt)
        return fail(stmt.error());
    auto row = stmt.value().step();
    if (!row)
        return fail(row.error());
    // COUNT(*) yields a row even for an empty table, so a missing row is an error and not a zero.
    if (!row.value())
        return fail(Error{"no count"});
    return static_cast<uint64_t>(stmt.value().integer(0));
}

// Reads by pages: with 250 rows, `after` values of 0, 100 and 200 give 100, 100 and 50 events.
// `partial` is written only when a step or a row's properties fail; on success and on earlier
// failures it is left as it was.
cloud::Result<std::vector<Event>> EventDB::read_events(uint64_t after, std::vector<Event>* partial)
{
    const auto fail = [](const Error& e) { return wrap("Failed to read events", e); };
    std::lock_guard lock(mutex_);
    if (closed_)
        return fail(Error{"the database is closed"});
    auto stmt = db_.prepare(
        "SELECT name, module, timestamp, properties FROM events WHERE rowid > ? ORDER BY rowid LIMIT ?");
    if (!stmt)
        return fail(stmt.error());
    cloud::Statement& s = stmt.value();
    for (auto bound : {s.bind(1, static_cast<int64_t>(after)), s.bind(2, static_cast<int64_t>(kReadLimit))})
        if (!bound)
            return fail(bound.error());
    std::vector<Event> events;
    for (;;) {
        auto row = s.step();
        if (row && !row.value())
            return events;
        Error error{""};
        if (!row) {
            error = row.error();
        } else {
            auto properties = parse_properties(s.text(3));
            if (properties) {
                // Event starts with the module while the query starts with the name, hence column
                // 1 before column 0.
                events.push_back({s.text(1), s.text(0), static_cast<uint64_t>(s.integer(2)), std::move(properties).value()});
                continue;
            }
            error = properties.error();
        }
        if (partial != nullptr)
            *partial = std::move(events);
        return fail(error);
    }
}

cloud::Status EventDB::store_device_info(const std::string& key, const std::string& value)
{
    const auto fail = [](const Error& e) { return wrap("Failed to store device info", e); };
    std::lock_guard lock(mutex_);
    if (closed_)
        return fail(Error{"the database is closed"});
    auto stmt = db_.prepare("INSERT OR REPLACE INTO info (key, value) VALUES (?, ?)");
    if (!stmt)
        return fail(stmt.error());
    cloud::Statement& s = stmt.value();
    for (auto bound : {s.bind(1, key), s.bind(2, value)})
        if (!bound)
            return fail(bound.error());
    if (auto stepped = s.step(); !stepped)
        return fail(stepped.error());
    return cloud::done();
}

// Unlike the other calls, it logs its failure itself and returns the error without a prefix. A key
// stored with an empty value looks the same as one never stored.
cloud::Result<std::string> EventDB::read_device_info(const std::string& key)
{
    const auto fail = [&](const Error& e) -> cloud::Result<std::string> {
        agent::error("Failed to get value for key " + key + ": " + e.text);
        return e;
    };
    std::lock_guard lock(mutex_);
    if (closed_)
        return fail(Error{"the database is closed"});
    auto stmt = db_.prepare("SELECT value FROM info WHERE key = ?");
    if (!stmt)
        return fail(stmt.error());
    if (auto bound = stmt.value().bind(1, key); !bound)
        return fail(bound.error());
    auto row = stmt.value().step();
    if (!row)
        return fail(row.error());
    if (!row.value())
        return std::string();
    return stmt.value().text(0);
}

// Waits for a running call to finish; `closed_` then turns later calls away before they reach the
// closed handle.
void EventDB::close()
{
    std::lock_guard lock(mutex_);
    closed_ = true;
    db_.close();
}

}  // namespace orvane::reporting
