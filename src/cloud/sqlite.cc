/*
 * Wraps SQLite connections and statements in owning objects and turns its error codes into Results
 * with SQLite's message. A Database prepares a Statement, which is bound, stepped row by row and
 * read by column. A Statement must be gone before its Database, since sqlite3_close refuses to
 * close a connection with statements left and error texts come from that connection.
 */
#include "cloud/sqlite.h"

namespace orvane::cloud {

namespace {

Result<sqlite3*> open_database(const std::string& path, int flags)
{
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle, which holds the message and must be closed;
        // the text is copied first.
        Error error{db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
        sqlite3_close(db);
        return error;
    }
    // Waits up to 5 seconds for another process's lock before reporting the database busy.
    sqlite3_busy_timeout(db, 5000);
    return db;
}

}  // namespace

Result<Database> Database::open_read_only(const std::string& path)
{
    auto db = open_database(path, SQLITE_OPEN_READONLY);
    if (!db)
        return db.error();
    return Database(db.value());
}

Result<Database> Database::open_read_write(const std::string& path)
{
    // Creates a missing file, which the read-only open reports as an error, and lets threads share
    // the connection.
    auto db = open_database(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX);
    if (!db)
        return db.error();
    return Database(db.value());
}

Database& Database::operator=(Database&& other) noexcept
{
    if (this != &other) {
        sqlite3_close(db_);
        db_ = other.db_;
        // Leaves one owner; closing the null handle later does nothing.
        other.db_ = nullptr;
    }
    return *this;
}

Database::~Database() { sqlite3_close(db_); }

Result<Statement> Database::prepare(const std::string& sql) const
{
    sqlite3_stmt* stmt = nullptr;
    // Compiles only the first statement in the text, whereas execute runs them all.
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK)
        return Error{last_error()};
    return Statement(stmt, db_);
}

Status Database::execute(const std::string& sql) const
{
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        // The message is SQLite's memory, so it is copied before being freed.
        Error error{message != nullptr ? message : last_error()};
        sqlite3_free(message);
        return error;
    }
    return done();
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

// Parameters are numbered from 1.
Status Statement::bind(int index, int64_t value)
{
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK)
        return Error{sqlite3_errmsg(db_)};
    return done();
}

Status Statement::bind(int index, const std::string& value)
{
    // SQLite takes its own copy, so the caller's string may go before the step.
    if (sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT) != SQLITE_OK)
        return Error{sqlite3_errmsg(db_)};
    return done();
}

// True means a row is ready to read, false that there are no more.
Result<bool> Statement::step()
{
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    return Error{sqlite3_errmsg(db_)};
}

std::string Statement::text(int column) const
{
    // The text must be asked for before its length, because this call may convert the value. NULL
    // reads as an empty string.
    const auto* p = sqlite3_column_text(stmt_, column);
    const int n = sqlite3_column_bytes(stmt_, column);
    return p != nullptr ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

std::string Statement::bytes(int column) const
{
    const void* p = sqlite3_column_blob(stmt_, column);
    const int n = sqlite3_column_bytes(stmt_, column);
    // Copied because SQLite's pointer lasts only until the next step; an empty blob comes as null.
    return p != nullptr ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

}  // namespace orvane::cloud
