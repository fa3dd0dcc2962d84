#include "core/read_log.h"

#include <string>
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

constexpr const char* kHistoryIndex =
    "CREATE INDEX IF NOT EXISTS reads_account_started ON reads(account, started_at DESC);";

// The statistics summary reads these instead of the reads: each account's reads summed per day
// and per application (NULL and '' as one unnamed application, ''). Two years of heavy use,
// 100,000 reads, make about 730 rows and one per application. Triggers keep them in step with
// every change to `reads`, in the change's own transaction. Only reads of kMinAverageMs or more
// count in the averages: the avg_ sums.
//
// The integer sums have no declared type, so a sum that SQLite's + turned into REAL on passing
// 64 bits stays REAL; an INTEGER column would turn it back into an integer, digits lost, once
// deletes brought it into range. A REAL sum tells the summary to take it from the reads again.
constexpr const char* kRollupTables =
    "CREATE TABLE reads_by_day ("
    " account TEXT NOT NULL, day TEXT NOT NULL, reads INTEGER NOT NULL, words, duration_ms,"
    " avg_reads INTEGER NOT NULL, avg_words, avg_ms, avg_rate_sum REAL,"
    " PRIMARY KEY (account, day)) WITHOUT ROWID;"
    "CREATE TABLE reads_by_app ("
    " account TEXT NOT NULL, app TEXT NOT NULL, reads INTEGER NOT NULL, words,"
    " PRIMARY KEY (account, app)) WITHOUT ROWID;";

// Adds the read `row` ("new" in a trigger, "reads" for the rows `from` names) to both tables,
// one read at a time with +, so that the first fill sums exactly as the triggers do afterwards.
std::string add_reads(const std::string& row, const std::string& from) {
    const std::string timed = "(" + row + ".duration_ms >= " + std::to_string(kMinAverageMs) + ")";
    return "INSERT INTO reads_by_day (account, day, reads, words, duration_ms, avg_reads,"
           " avg_words, avg_ms, avg_rate_sum) SELECT " +
           row + ".account, " + row + ".day, 1, " + row + ".words_reached, " + row +
           ".duration_ms, " + timed + ", IIF(" + timed + ", " + row + ".words_reached, 0), IIF(" +
           timed + ", " + row + ".duration_ms, 0), IIF(" + timed + ", " + row + ".rate, 0.0)" +
           from +
           " WHERE true ON CONFLICT (account, day) DO UPDATE SET reads = reads + 1,"
           " words = words + excluded.words, duration_ms = duration_ms + excluded.duration_ms,"
           " avg_reads = avg_reads + excluded.avg_reads,"
           " avg_words = avg_words + excluded.avg_words, avg_ms = avg_ms + excluded.avg_ms,"
           " avg_rate_sum = avg_rate_sum + excluded.avg_rate_sum;"
           "INSERT INTO reads_by_app (account, app, reads, words) SELECT " +
           row + ".account, IFNULL(" + row + ".source_app, ''), 1, " + row + ".words_reached" +
           from +
           " WHERE true ON CONFLICT (account, app) DO UPDATE SET reads = reads + 1,"
           " words = words + excluded.words;";
}

// Takes the read "old" out of both tables; a day or application left without reads goes. The
// rate sum of a day left without timed reads is exactly 0 again, rather than what rounding left.
std::string remove_old_read() {
    const std::string timed = "(old.duration_ms >= " + std::to_string(kMinAverageMs) + ")";
    return "UPDATE reads_by_day SET reads = reads - 1, words = words - old.words_reached,"
           " duration_ms = duration_ms - old.duration_ms, avg_reads = avg_reads - " +
           timed + ", avg_words = avg_words - IIF(" + timed +
           ", old.words_reached, 0), avg_ms = avg_ms - IIF(" + timed +
           ", old.duration_ms, 0), avg_rate_sum = IIF(" + timed +
           ", IIF(avg_reads = 1, 0.0, avg_rate_sum - old.rate), avg_rate_sum)"
           " WHERE account = old.account AND day = old.day;"
           "DELETE FROM reads_by_day WHERE account = old.account AND day = old.day AND reads = 0;"
           "UPDATE reads_by_app SET reads = reads - 1, words = words - old.words_reached"
           " WHERE account = old.account AND app = IFNULL(old.source_app, '');"
           "DELETE FROM reads_by_app"
           " WHERE account = old.account AND app = IFNULL(old.source_app, '') AND reads = 0;";
}

std::string rollup_triggers() {
    return "CREATE TRIGGER reads_rollup_insert AFTER INSERT ON reads BEGIN " +
           add_reads("new", "") +
           " END;"
           "CREATE TRIGGER reads_rollup_delete AFTER DELETE ON reads BEGIN " +
           remove_old_read() +
           " END;"
           // Only the columns the tables sum or group by: editing a read's text costs nothing.
           "CREATE TRIGGER reads_rollup_update AFTER UPDATE OF account, day, source_app,"
           " words_reached, duration_ms, rate ON reads BEGIN " +
           remove_old_read() + add_reads("new", "") + " END;";
}

Result<bool> has_table(SqliteDatabase& db, const char* name) {
    auto query = db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
    if (!query) return fail(query.error());
    query->bind(1, std::string_view(name));
    const bool found = query->step();
    if (auto status = query->status(); !status) return fail(status.error());
    return found;
}

// A new file, or one from before the rollup, gets it built from its reads, once: the check is
// repeated under the write lock in case another process built it meanwhile.
Status create_rollup(SqliteDatabase& db) {
    auto exists = has_table(db, "reads_by_day");
    if (!exists) return fail(exists.error());
    if (*exists) return {};
    if (auto status = db.exec("BEGIN IMMEDIATE;"); !status) return status;
    auto built = [&]() -> Status {
        auto exists_now = has_table(db, "reads_by_day");
        if (!exists_now) return fail(exists_now.error());
        if (*exists_now) return {};
        return db.exec(std::string(kRollupTables) + add_reads("reads", " FROM reads") +
                       rollup_triggers());
    }();
    if (!built) {
        (void)db.exec("ROLLBACK;");
        return built;
    }
    return db.exec("COMMIT;");
}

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
    if (auto status = db->exec(kSchema); !status) return fail(status.error());
    auto has_account = has_account_column(*db);
    if (!has_account) return fail(has_account.error());
    if (!*has_account) {
        if (auto status = db->exec(kAccountMigration); !status) return fail(status.error());
    }
    if (auto status = create_rollup(*db); !status) return fail(status.error());
    // The index the summary walked before the rollup: inserts no longer pay for it.
    if (auto status = db->exec("DROP INDEX IF EXISTS reads_summary;"); !status) {
        return fail(status.error());
    }
    // The history is an account's newest reads: walked in this index's order, a page of 40
    // costs the same over 100 reads as over 100,000 instead of a sort of all of them.
    if (auto status = db->exec(kHistoryIndex); !status) return fail(status.error());
    return db;
}

}  // namespace nelta
