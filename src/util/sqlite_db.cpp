/*
 * Wraps SQLite connections, prepared statements and function arguments in small objects and turns
 * error codes into Status and Result values. A database opens its file, registers visit_rows on
 * that connection and prepares statements; a statement is then bound, stepped, read by column, and
 * reset before it is bound again. A failed step is remembered in the statement until reset. While
 * a statement steps, visit_rows calls back into the visitor bound to it.
 */
#include "util/sqlite_db.h"

#include <exception>

namespace nelta {
namespace {

// The pointer type visit_rows accepts: SQLite hands the pointer only to a reader naming the same
// type, so no SQL text can forge a visitor.
constexpr const char* kVisitorType = "nelta.SqliteRowVisitor";

}  // namespace

int64_t SqliteValues::int_at(int index) const { return sqlite3_value_int64(values_[index]); }

double SqliteValues::double_at(int index) const { return sqlite3_value_double(values_[index]); }

// The text must be fetched before its size: fetching may convert the value to UTF-8, and the byte
// count then refers to the converted form.
std::optional<std::string_view> SqliteValues::text_at(int index) const {
    const auto* text = sqlite3_value_text(values_[index]);
    if (!text) return std::nullopt;
    const int bytes = sqlite3_value_bytes(values_[index]);
    return std::string_view(reinterpret_cast<const char*>(text), static_cast<size_t>(bytes));
}

SqliteStatement& SqliteStatement::bind(int index, int64_t value) {
    sqlite3_bind_int64(statement_.get(), index, value);
    return *this;
}

SqliteStatement& SqliteStatement::bind(int index, double value) {
    sqlite3_bind_double(statement_.get(), index, value);
    return *this;
}

SqliteStatement& SqliteStatement::bind(int index, std::string_view text) {
    // SQLite binds NULL for a null pointer, and an empty string_view may have one.
    const char* data = text.data() != nullptr ? text.data() : "";
    // SQLITE_TRANSIENT makes SQLite take its own copy, so the caller's text need not outlive this
    // call.
    sqlite3_bind_text64(statement_.get(), index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    return *this;
}

SqliteStatement& SqliteStatement::bind_null(int index) {
    sqlite3_bind_null(statement_.get(), index);
    return *this;
}

SqliteStatement& SqliteStatement::bind_visitor(int index, const SqliteRowVisitor& visitor) {
    // SQLite only passes the pointer on; the visitor stays the caller's.
    sqlite3_bind_pointer(statement_.get(), index, const_cast<SqliteRowVisitor*>(&visitor),
                         kVisitorType, nullptr);
    return *this;
}

// False means either finished or failed, so a caller looping on it must ask `status` afterwards.
// The first failure's text is kept and later ones do not replace it.
bool SqliteStatement::step() {
    const int rc = sqlite3_step(statement_.get());
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE && !error_) error_ = sqlite3_errmsg(db_);
    return false;
}

// Rows the statement yields are stepped over and dropped.
Status SqliteStatement::run() {
    while (step()) {
    }
    return status();
}

Status SqliteStatement::status() const {
    if (error_) return fail(*error_);
    return {};
}

void SqliteStatement::reset() {
    sqlite3_reset(statement_.get());  // repeats the last step's failure, already kept
    error_.reset();
}

// Columns count from 0, unlike bind parameters, and can be read only while the last step returned
// true.
int64_t SqliteStatement::column_int(int column) const {
    return sqlite3_column_int64(statement_.get(), column);
}

double SqliteStatement::column_double(int column) const {
    return sqlite3_column_double(statement_.get(), column);
}

// As with the visitor's texts, the size is asked for after the text. The result is a copy, so it
// stays valid after the next step.
std::optional<std::string> SqliteStatement::column_text(int column) const {
    const auto* text = sqlite3_column_text(statement_.get(), column);
    if (!text) return std::nullopt;
    const int bytes = sqlite3_column_bytes(statement_.get(), column);
    return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(bytes));
}

bool SqliteStatement::column_is_null(int column) const {
    return sqlite3_column_type(statement_.get(), column) == SQLITE_NULL;
}

Result<SqliteDatabase> SqliteDatabase::open(const std::filesystem::path& file) {
    sqlite3* raw = nullptr;
    // SQLite takes UTF-8 names on every system (a Windows path is UTF-16 natively).
    const std::u8string name = file.u8string();
    // FULLMUTEX makes SQLite serialise calls on this connection, so threads may share it.
    const int rc = sqlite3_open_v2(reinterpret_cast<const char*>(name.c_str()), &raw,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                                   nullptr);
    SqliteDatabase db(raw);  // owns the handle even when opening failed
    if (rc != SQLITE_OK) {
        // SQLite leaves the handle null when it could not allocate one; the message then comes
        // from the result code alone.
        return fail(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    }
    // Direct only: a view or trigger in the file cannot call it.
    if (sqlite3_create_function_v2(raw, "visit_rows", -1, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr,
                                   nullptr, &SqliteDatabase::visit_step,
                                   &SqliteDatabase::visit_final, nullptr) != SQLITE_OK) {
        return fail(sqlite3_errmsg(raw));
    }
    return db;
}

// Called once per row. For visit_rows(?1, id, name) the count is 3, and the visitor sees two
// values, with id at index 0. The function is registered for any number of arguments, so a call
// with none has to be caught here. The pointer is null when the first argument is not a visitor
// bound under the matching type name.
void SqliteDatabase::visit_step(sqlite3_context* context, int count, sqlite3_value** values) {
    const auto* visitor =
        count >= 1
            ? static_cast<const SqliteRowVisitor*>(sqlite3_value_pointer(values[0], kVisitorType))
            : nullptr;
    if (!visitor) {
        sqlite3_result_error(context, "visit_rows needs a bound visitor as its first argument", -1);
        return;
    }
    // An exception must not unwind through SQLite's frames.
    try {
        (*visitor)(SqliteValues(count - 1, values + 1));
    } catch (const std::exception& e) {
        sqlite3_result_error(context, e.what(), -1);
    } catch (...) {
        sqlite3_result_error(context, "visit_rows: the visitor failed", -1);
    }
}

// An aggregate has to have a final step, even though the visitor has already received everything;
// it also runs when no rows matched.
void SqliteDatabase::visit_final(sqlite3_context* context) { sqlite3_result_null(context); }

Status SqliteDatabase::exec(std::string_view sql) {
    char* message = nullptr;
    // sqlite3_exec reads up to a terminating zero, which a string_view need not have.
    const std::string text(sql);
    const int rc = sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return {};
    // Copied before the next line frees SQLite's buffer.
    std::string error = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return fail(error);
}

// The length is passed along, so the text needs no terminator. Only the first statement in it is
// compiled; batches go through `exec`.
Result<SqliteStatement> SqliteDatabase::prepare(std::string_view sql) {
    sqlite3_stmt* statement = nullptr;
    const int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()),
                                      &statement, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(statement);
        return fail(sqlite3_errmsg(db_.get()));
    }
    return SqliteStatement(db_.get(), statement);
}

// How long a call keeps retrying on a locked database before it fails as busy; zero or less turns
// waiting off.
void SqliteDatabase::set_busy_timeout(int milliseconds) {
    sqlite3_busy_timeout(db_.get(), milliseconds);
}

int64_t SqliteDatabase::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_.get()); }

int SqliteDatabase::changes() const { return sqlite3_changes(db_.get()); }

}  // namespace nelta
