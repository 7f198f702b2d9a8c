// A small owner of SQLite handles and statements. The agents open the
// appliance's databases read-only for each read and close them after it;
// every value a statement takes is bound, never written into its text.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>

#include "cloud/result.h"

namespace orvane::cloud {

class Statement;

class Database {
public:
    // Opens an existing database file read-only.
    static Result<Database> open_read_only(const std::string& path);
    // Opens (creating when missing) a database for reading and writing, as
    // the reporting agent's own event database is.
    static Result<Database> open_read_write(const std::string& path);

    Database(Database&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
    Database& operator=(Database&& other) noexcept;
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Closes the file now; later statements fail.
    void close()
    {
        sqlite3_close(db_);
        db_ = nullptr;
    }

    Result<Statement> prepare(const std::string& sql) const;
    Status execute(const std::string& sql) const;
    sqlite3* handle() const { return db_; }
    std::string last_error() const { return db_ != nullptr ? sqlite3_errmsg(db_) : "no database"; }

private:
    explicit Database(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
};

class Statement {
public:
    Statement(Statement&& other) noexcept : stmt_(other.stmt_), db_(other.db_) { other.stmt_ = nullptr; }
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement& operator=(Statement&&) = delete;

    Status bind(int index, int64_t value);
    Status bind(int index, const std::string& value);
    // Advances to the next row: true when there is one, false at the end.
    Result<bool> step();
    bool is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
    // A column as text (empty for NULL), or as the bytes stored.
    std::string text(int column) const;
    std::string bytes(int column) const;
    int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
    int column_type(int column) const { return sqlite3_column_type(stmt_, column); }

private:
    friend class Database;
    Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
    sqlite3_stmt* stmt_ = nullptr;
    sqlite3* db_ = nullptr;
};

}  // namespace orvane::cloud
