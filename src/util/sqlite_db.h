// A small RAII wrapper over SQLite's C API. Statements bind every outside value as a parameter.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace nelta {

class SqliteStatement {
public:
    // Binders take 1-based parameter indexes, as SQLite does.
    SqliteStatement& bind(int index, int64_t value);
    SqliteStatement& bind(int index, double value);
    SqliteStatement& bind(int index, std::string_view text);
    SqliteStatement& bind_null(int index);

    // Advances; true while a row is available. A failure is kept and reported by `status`.
    bool step();
    // Runs to completion; fails with SQLite's text.
    Status run();
    Status status() const;

    int64_t column_int(int column) const;
    double column_double(int column) const;
    std::optional<std::string> column_text(int column) const;  // none for NULL
    bool column_is_null(int column) const;

private:
    friend class SqliteDatabase;
    SqliteStatement(sqlite3* db, sqlite3_stmt* statement) : db_(db), statement_(statement) {}

    struct Finalizer {
        void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
    };
    sqlite3* db_;
    std::unique_ptr<sqlite3_stmt, Finalizer> statement_;
    std::optional<std::string> error_;
};

class SqliteDatabase {
public:
    // Opens (creating) the file; fails with SQLite's text.
    static Result<SqliteDatabase> open(const std::filesystem::path& file);

    // Runs a batch of statements without parameters (schema, pragmas); fails with SQLite's text.
    Status exec(std::string_view sql);
    Result<SqliteStatement> prepare(std::string_view sql);
    void set_busy_timeout(int milliseconds);
    int64_t last_insert_rowid() const;
    int changes() const;

private:
    struct Closer {
        void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
    };
    explicit SqliteDatabase(sqlite3* db) : db_(db) {}
    std::unique_ptr<sqlite3, Closer> db_;
};

}  // namespace nelta
