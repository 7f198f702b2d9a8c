/*
 * Builds the two SQLite databases that describe an appliance, config.db and web_mapping.db, in a
 * configuration directory. Each file is removed and made anew, and the configuration row goes in
 * with a null access token. A token is stored by a separate update, so the same code serves a
 * database just written and one that already has its row. The helpers turn failed statuses and
 * results into std::runtime_error, so no step runs after one that failed.
 */
#include "standins/appliance_identity.h"

#include <filesystem>
#include <stdexcept>

#include "cloud/sqlite.h"
#include "cloud/token.h"

namespace fs = std::filesystem;

namespace orvane::standin {
namespace {

void must(const cloud::Status& s, const std::string& what)
{
    if (!s)
        throw std::runtime_error(what + ": " + s.error().text);
}

cloud::Database create(const std::string& path)
{
    // A missing file is no error to remove(). A file left by an earlier call has to go, as its
    // tables would make the create table statements fail.
    fs::remove(path);
    auto db = cloud::Database::open_read_write(path);
    if (!db)
        throw std::runtime_error(path + ": " + db.error().text);
    return std::move(db).value();
}

cloud::Statement prepare(const cloud::Database& db, const std::string& sql)
{
    auto statement = db.prepare(sql);
    if (!statement)
        throw std::runtime_error(sql + ": " + statement.error().text);
    return std::move(statement).value();
}

void run(cloud::Statement& statement, const std::string& what)
{
    if (!statement.step())
        throw std::runtime_error(what + " failed");
}

}  // namespace

void write_appliance_databases(const std::string& conf_dir, const ApplianceIdentity& identity)
{
    fs::create_directories(conf_dir);
    {
        // The block ends the life of this connection before store_token() opens the file again.
        const cloud::Database config = create(conf_dir + "/config.db");
        must(config.execute("create table configuration (url text, local_root text, client_id text, user text, "
                            "access_token blob)"),
             "config.db");
        cloud::Statement insert = prepare(config, "insert into configuration values (?, ?, ?, ?, NULL)");
        must(insert.bind(1, identity.url), "bind");
        must(insert.bind(2, identity.local_root), "bind");
        must(insert.bind(3, identity.client_id), "bind");
        must(insert.bind(4, identity.user), "bind");
        run(insert, "config.db: insert");
    }
    {
        const cloud::Database mapping = create(conf_dir + "/web_mapping.db");
        must(mapping.execute("create table user_mapping (local_id integer, orvane_name text)"), "web_mapping.db");
        for (const auto& [id, name] : identity.users) {
            cloud::Statement row = prepare(mapping, "insert into user_mapping values (?, ?)");
            // Widening keeps large ids positive: 4294967295 is bound as that number, not as -1.
            must(row.bind(1, static_cast<int64_t>(id)), "bind");
            must(row.bind(2, name), "bind");
            run(row, "web_mapping.db: insert");
        }
    }
    // It holds the access token: root's alone, as the registration
    // component keeps it.
    fs::permissions(conf_dir + "/config.db", fs::perms::owner_read | fs::perms::owner_write);
    // The file is already limited to its owner when the token goes in.
    if (identity.token)
        store_token(conf_dir, *identity.token);
}

void store_token(const std::string& conf_dir, const std::string& token)
{
    auto settings = cloud::load_token_settings();
    if (!settings)
        throw std::runtime_error(settings.error().text);
    auto stored = cloud::encipher_token(token, settings.value());
    if (!stored)
        throw std::runtime_error(stored.error().text);
    auto db = cloud::Database::open_read_write(conf_dir + "/config.db");
    if (!db)
        throw std::runtime_error("config.db: " + db.error().text);
    // No where clause is needed: write_appliance_databases() inserts a single row.
    cloud::Statement update = prepare(db.value(), "update configuration set access_token = ?");
    must(update.bind(1, stored.value()), "bind");
    run(update, "config.db: update");
}

}  // namespace orvane::standin
