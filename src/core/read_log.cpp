#include "core/read_log.h"

#include <system_error>

#include "util/files.h"

namespace nelta {
namespace {

constexpr const char* kSchema =
    "PRAGMA journal_mode = WAL;"
    "CREATE TABLE IF NOT EXISTS reads ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " started_at INTEGER NOT NULL,"
    " day TEXT NOT NULL,"
    " duration_ms INTEGER NOT NULL DEFAULT 0,"
    " source_app TEXT,"
    " provider TEXT NOT NULL DEFAULT '',"
    " chars INTEGER NOT NULL DEFAULT 0,"
    " words INTEGER NOT NULL DEFAULT 0,"
    " words_reached INTEGER NOT NULL DEFAULT 0,"
    " rate REAL NOT NULL DEFAULT 1.0,"
    " completed INTEGER NOT NULL DEFAULT 0,"
    " text TEXT NOT NULL DEFAULT ''"
    ");"
    "CREATE INDEX IF NOT EXISTS reads_day ON reads(day);"
    "CREATE INDEX IF NOT EXISTS reads_started ON reads(started_at DESC);";

constexpr const char* kAccountMigration =
    "ALTER TABLE reads ADD COLUMN account TEXT NOT NULL DEFAULT '';"
    " CREATE INDEX IF NOT EXISTS reads_account ON reads(account, day);";

constexpr const char* kSummaryIndex =
    "CREATE INDEX IF NOT EXISTS reads_summary ON reads"
    "(account, source_app, day, words_reached, duration_ms, rate);";

constexpr const char* kHistoryIndex =
    "CREATE INDEX IF NOT EXISTS reads_account_started ON reads(account, started_at DESC);";

Result<bool> has_account_column(SqliteDatabase& db) {
    auto info = db.prepare("PRAGMA table_info(reads)");
    if (!info) return fail(info.error());
    bool found = false;
    while (info->step()) {
        if (info->column_text(1) == std::optional<std::string>("account")) found = true;
    }
    if (auto status = info->status(); !status) return fail(status.error());
    return found;
}

}  // namespace

std::filesystem::path read_log_directory(const std::optional<std::filesystem::path>& config_dir,
                                         const std::filesystem::path& temp_dir) {
    return config_dir ? *config_dir : temp_dir / "nelta";
}

Result<SqliteDatabase> open_read_log(const std::filesystem::path& directory) {
    create_private_directories(directory);
    auto db = SqliteDatabase::open(directory / "stats.sqlite");
    if (!db) return db;
    // What the user read is theirs alone; the journal files take the database's mode.
    std::error_code ignored;
    std::filesystem::permissions(directory / "stats.sqlite",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, ignored);
    db->set_busy_timeout(5000);
    // The summary walks its whole index (about 7 MiB over 100,000 reads); with SQLite's default
    // 2 MiB page cache every summary would read it from the file again.
    if (auto status = db->exec("PRAGMA cache_size = -16384;"); !status) return fail(status.error());
    if (auto status = db->exec(kSchema); !status) return fail(status.error());
    auto has_account = has_account_column(*db);
    if (!has_account) return fail(has_account.error());
    if (!*has_account) {
        if (auto status = db->exec(kAccountMigration); !status) return fail(status.error());
    }
    // The statistics summary reads only these columns of an account's rows: with them in one
    // index it never touches the table (and its long texts).
    if (auto status = db->exec(kSummaryIndex); !status) return fail(status.error());
    // The history is an account's newest reads: walked in this index's order, a page of 40
    // costs the same over 100 reads as over 100,000 instead of a sort of all of them.
    if (auto status = db->exec(kHistoryIndex); !status) return fail(status.error());
    return db;
}

}  // namespace nelta
