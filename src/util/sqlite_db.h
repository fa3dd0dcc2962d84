// A small RAII wrapper over SQLite's C API. Statements bind every outside value as a parameter.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace nelta {

// The arguments a row visitor receives: the values after the visitor in a visit_rows call.
// Texts point into SQLite's row and are valid only during the call.
class SqliteValues {
public:
    int size() const { return count_; }
    int64_t int_at(int index) const;
    double double_at(int index) const;
    std::optional<std::string_view> text_at(int index) const;  // none for NULL

private:
    friend class SqliteDatabase;
    SqliteValues(int count, sqlite3_value** values) : count_(count), values_(values) {}
    int count_;
    sqlite3_value** values_;
};

// Every connection has the aggregate visit_rows(?N, value...): it hands each row's values to the
// visitor bound at ?N, inside the statement's own loop, so a pass over many rows costs no
// sqlite3_step and column calls per row. It yields NULL. Rows arrive in the order the statement
// walks them (an index's order when it scans one). A visitor that throws fails the statement with
// the exception's text.
using SqliteRowVisitor = std::function<void(const SqliteValues&)>;

class SqliteStatement {
public:
    // Binders take 1-based parameter indexes, as SQLite does.
    SqliteStatement& bind(int index, int64_t value);
    SqliteStatement& bind(int index, double value);
    SqliteStatement& bind(int index, std::string_view text);
    SqliteStatement& bind_null(int index);
    // The visitor must outlive every step of the statement.
    SqliteStatement& bind_visitor(int index, const SqliteRowVisitor& visitor);

    // Advances; true while a row is available. A failure is kept and reported by `status`.
    bool step();
    // Runs to completion; fails with SQLite's text.
    Status run();
    Status status() const;
    // Back to before the first step, keeping the bindings (bind again only after this) and
    // forgetting a failure already reported.
    void reset();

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
    // visit_rows.
    static void visit_step(sqlite3_context* context, int count, sqlite3_value** values);
    static void visit_final(sqlite3_context* context);
    std::unique_ptr<sqlite3, Closer> db_;
};

}  // namespace nelta
