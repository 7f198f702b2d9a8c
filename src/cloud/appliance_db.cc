/*
 * Reads the appliance's configuration, access token and user mapping from SQLite files. Each call
 * opens its database read-only and keeps nothing afterwards, so a change in a file is seen by the
 * next call. The readers differ in strictness: read_reporting_config() takes one row and insists
 * on text in each column, while the others go through all rows and accept that there are none.
 */
#include "cloud/appliance_db.h"

#include <sys/stat.h>

#include "cloud/agent_log.h"
#include "cloud/request.h"
#include "cloud/sqlite.h"

namespace orvane::cloud {
std::string config_db_path(const std::string& config_dir) { return config_dir + "/config.db"; }
std::string mapping_db_path(const std::string& config_dir) { return config_dir + "/web_mapping.db"; }

// An empty table is not an error: the result then has the defaults of ApplianceConfig, and callers
// have to cope with an empty url or client id.
Result<ApplianceConfig> read_config_data(const std::string& config_dir)
{
    auto db = Database::open_read_only(config_db_path(config_dir));
    if (!db) {
        agent::error("Unable to open config database file " + db.error().text);
        return db.error();
    }
    auto stmt = db->prepare("select url, local_root, client_id, user from configuration");
    if (!stmt) {
        agent::error("Unable to fetch config data " + stmt.error().text);
        return stmt.error();
    }
    // Every row in turn: the last one wins.
    ApplianceConfig config;
    for (;;) {
        auto row = stmt.value().step();
        if (!row || !row.value())
            break;
        std::string* fields[] = {&config.url, &config.local_root, &config.client_id, &config.user};
        // A null leaves the value of an earlier row in place, so the last row wins column by
        // column. With url "A" in the first row and null in the second, url stays "A".
        for (int i = 0; i < 4; ++i)
            if (!stmt.value().is_null(i))
                *fields[i] = stmt.value().text(i);
    }
    return config;
}

Result<std::string> read_stored_token(const std::string& config_dir)
{
    const std::string path = config_db_path(config_dir);
    agent::trace("Database file is " + path);
    struct stat st {};
    // Tested before opening so that a missing file gets a message of its own.
    if (stat(path.c_str(), &st) != 0) {
        agent::warning("File not found" + path);
        return Error{"stat " + path + ": no such file or directory"};
    }
    auto db = Database::open_read_only(path);
    if (!db) {
        agent::warning("Unable to open config database file " + db.error().text);
        return db.error();
    }
    auto stmt = db->prepare("select access_token from configuration");
    if (!stmt) {
        agent::warning("Unable to fetch access_token " + stmt.error().text);
        return stmt.error();
    }
    std::string token;
    for (;;) {
        auto row = stmt.value().step();
        if (!row) {
            agent::warning("Unable to fetch access_token " + row.error().text);
            return row.error();
        }
        if (!row.value())
            break;
        token = stmt.value().bytes(0);
    }
    // Without any row the token is empty and still a success; only failures to open, prepare or
    // step are errors.
    return trim_nul(token);
}

// A user without a mapping gives an empty name, not an error. UploadRecords::username() depends on
// the difference: it caches a found name, even an empty one, but not a failed lookup.
Result<std::string> cloud_user_name(const std::string& config_dir, uint32_t local_id)
{
    auto db = Database::open_read_only(mapping_db_path(config_dir));
    if (!db) {
        agent::error("Unable to open web_mapping database file " + db.error().text);
        return db.error();
    }
    auto stmt = db->prepare("select orvane_name from user_mapping where local_id = ?");
    // A failed prepare passes its error on as the bind status, so the one check below covers both.
    // The wider type keeps ids above 2147483647 positive.
    Status bound = stmt ? stmt.value().bind(1, static_cast<int64_t>(local_id)) : Status(stmt.error());
    if (!bound) {
        agent::error("Unable to fetch cloud username " + bound.error().text);
        return bound.error();
    }
    std::string name;
    for (;;) {
        auto row = stmt.value().step();
        if (!row) {
            agent::error("Unable to fetch cloud username " + row.error().text);
            return row.error();
        }
        if (!row.value())
            break;
        name = stmt.value().text(0);
        agent::trace("GetCloudUserName username = " + name + " id =" + std::to_string(local_id));
    }
    return name;
}

// Unlike the other readers it logs nothing; the caller gets each error with the same leading text.
Result<ReportingConfig> read_reporting_config(const std::string& db_path)
{
    auto fail = [](const Error& e) { return wrap("Failed to get config data", e); };
    auto db = Database::open_read_only(db_path);
    if (!db)
        return fail(db.error());
    auto stmt = db->prepare("SELECT client_id, url, access_token, user FROM configuration");
    if (!stmt)
        return fail(stmt.error());
    auto row = stmt.value().step();
    if (!row)
        return fail(row.error());
    if (!row.value())
        return fail(Error{"no rows in the configuration table"});
    // Refuses null and numeric columns, which would otherwise pass as converted or empty text. The
    // number in the message counts from 0 in the order of the select, so column 2 is access_token.
    for (int i = 0; i < 4; ++i)
        if (stmt.value().column_type(i) != SQLITE_TEXT && stmt.value().column_type(i) != SQLITE_BLOB)
            return fail(Error{"column " + std::to_string(i) + " is not text"});
    // The values are passed by position, so the select's column order and this list must change
    // together.
    return ReportingConfig{stmt.value().text(0), stmt.value().text(1), stmt.value().bytes(2), stmt.value().text(3)};
}

// The domain keeps its at sign, ready to be appended to a user name: "user@corp" gives "@corp".
// The first at sign counts, so "a@b@c" gives "@b@c"; without one the domain is empty.
std::string user_domain(const std::string& user)
{
    const size_t at = user.find('@');
    return at == std::string::npos ? std::string() : user.substr(at);
}

}  // namespace orvane::cloud
