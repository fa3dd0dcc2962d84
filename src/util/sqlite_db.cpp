#include "util/sqlite_db.h"

namespace nelta {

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
    sqlite3_bind_text64(statement_.get(), index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    return *this;
}

SqliteStatement& SqliteStatement::bind_null(int index) {
    sqlite3_bind_null(statement_.get(), index);
    return *this;
}

bool SqliteStatement::step() {
    const int rc = sqlite3_step(statement_.get());
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE && !error_) error_ = sqlite3_errmsg(db_);
    return false;
}

Status SqliteStatement::run() {
    while (step()) {
    }
    return status();
}

Status SqliteStatement::status() const {
    if (error_) return fail(*error_);
    return {};
}

int64_t SqliteStatement::column_int(int column) const {
    return sqlite3_column_int64(statement_.get(), column);
}

double SqliteStatement::column_double(int column) const {
    return sqlite3_column_double(statement_.get(), column);
}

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
    const int rc = sqlite3_open_v2(file.c_str(), &raw,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                                   nullptr);
    SqliteDatabase db(raw);  // owns the handle even when opening failed
    if (rc != SQLITE_OK) {
        return fail(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    }
    return db;
}

Status SqliteDatabase::exec(std::string_view sql) {
    char* message = nullptr;
    const std::string text(sql);
    const int rc = sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return {};
    std::string error = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return fail(error);
}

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

void SqliteDatabase::set_busy_timeout(int milliseconds) {
    sqlite3_busy_timeout(db_.get(), milliseconds);
}

int64_t SqliteDatabase::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_.get()); }

int SqliteDatabase::changes() const { return sqlite3_changes(db_.get()); }

}  // namespace nelta
