// The agent's event database: every detected event, in the order it was
// stored, and a small key/value table of the agent's own state.
//
//   events(name TEXT NOT NULL, module TEXT NOT NULL, timestamp INTEGER,
//          properties TEXT, UNIQUE(name, module, timestamp, properties))
//   info(key TEXT NOT NULL PRIMARY KEY, value TEXT)
//
// Rows of "events" are only ever inserted, so their row numbers run 1, 2,
// 3 ... without gaps: the report's sent mark is both a count and a row
// number. An event equal in all four columns to a stored one is ignored
// (the boot and shutdown pollers report the same boot after every restart).
// Properties are stored as a JSON object, keys in order, no blanks.
//
// One handle serves the main loop, the IP poller and the report loop; a
// mutex makes each statement whole. No transaction spans statements.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/result.h"
#include "cloud/sqlite.h"
#include "reporting/event.h"

namespace orvane::reporting {

inline constexpr size_t kReadLimit = 100;

class EventDB {
public:
    // Opens (creating) the database at `path`; a missing folder of it is
    // created, one level only, with mode 0751.
    static cloud::Result<std::unique_ptr<EventDB>> open(const std::string& path);

    cloud::Status store_event(const Event& event);
    cloud::Result<uint64_t> events_count();
    // At most 100 events after row `after`, in row order. A row that cannot
    // be read ends the reading: `partial` gets the rows read before it.
    cloud::Result<std::vector<Event>> read_events(uint64_t after, std::vector<Event>* partial = nullptr);
    cloud::Status store_device_info(const std::string& key, const std::string& value);
    // The value of a key; empty when it was never stored.
    cloud::Result<std::string> read_device_info(const std::string& key);
    // Later calls fail.
    void close();

private:
    explicit EventDB(cloud::Database db) : db_(std::move(db)) {}

    std::mutex mutex_;
    cloud::Database db_;
    bool closed_ = false;
};

// The stored form of properties, and back.
std::string properties_json(const Properties& properties);
cloud::Result<Properties> parse_properties(const std::string& text);

}  // namespace orvane::reporting
