/*
 * Checks that opening the reading log upgrades an older SQLite file in place and reports unusable
 * files as errors. The first test builds a file without the account column, opens it twice through
 * open_read_log and inspects rows, indexes, journal mode and query plan by way of one query
 * helper. The second points it at locations that cannot hold a database.
 */
#include "core/read_log.h"

#include <set>
#include <string>

#include "test_support.h"

namespace nelta {
namespace {

using testing::TempDir;

// Collects one column as a set, so row order and duplicates are lost and NULL shows as "<null>".
// That is why the row count needs its own query.
std::set<std::string> column_values(SqliteDatabase& db, const std::string& sql, int column = 0) {
    auto statement = db.prepare(sql);
    EXPECT_TRUE(statement) << statement.error();
    std::set<std::string> values;
    while (statement->step()) values.insert(statement->column_text(column).value_or("<null>"));
    return values;
}

TEST(ReadLog, OlderFileGainsTheAccountColumnAndItsIndex) {
    TempDir dir;
    {
        // The inner scope ends this handle before the same file is opened again below.
        auto old = SqliteDatabase::open(dir.path() / "stats.sqlite");
        ASSERT_TRUE(old);
        ASSERT_TRUE(old->exec(
            "CREATE TABLE reads (id INTEGER PRIMARY KEY AUTOINCREMENT, started_at INTEGER NOT NULL,"
            " day TEXT NOT NULL, duration_ms INTEGER NOT NULL DEFAULT 0, source_app TEXT,"
            " provider TEXT NOT NULL DEFAULT '', chars INTEGER NOT NULL DEFAULT 0,"
            " words INTEGER NOT NULL DEFAULT 0, words_reached INTEGER NOT NULL DEFAULT 0,"
            " rate REAL NOT NULL DEFAULT 1.0, completed INTEGER NOT NULL DEFAULT 0,"
            " text TEXT NOT NULL DEFAULT '');"
            "INSERT INTO reads (started_at, day, words) VALUES (1, '2024-01-01', 3), (2, "
            "'2024-01-02', 4);"));
    }
    // Opening twice: the second start finds the column and must not add it again.
    for (int start = 0; start < 2; ++start) {
        auto db = open_read_log(dir.path());
        ASSERT_TRUE(db) << db.error();
        // Both old rows must read as the empty string; a NULL would add "<null>" to the set.
        EXPECT_EQ(column_values(*db, "SELECT account FROM reads"), std::set<std::string>{""});
        EXPECT_EQ(column_values(*db, "SELECT COUNT(*) FROM reads"), std::set<std::string>{"2"});
        EXPECT_EQ(column_values(*db, "SELECT name FROM sqlite_master WHERE type = 'index'"),
                  (std::set<std::string>{"reads_account", "reads_account_started", "reads_day",
                                         "reads_started"}));
        EXPECT_EQ(column_values(*db, "PRAGMA journal_mode"), std::set<std::string>{"wal"});
        // An account's newest reads come in index order, without sorting all its rows.
        const auto plan = column_values(
            *db,
            "EXPLAIN QUERY PLAN SELECT id, started_at, substr(text, 1, 160) FROM reads "
            "WHERE account = 'a' ORDER BY started_at DESC LIMIT 40",
            3);
        // Column 3 of the plan is its text. A sort would add a second row for a temporary B-tree,
        // so a single entry proves the index gives the order.
        EXPECT_EQ(plan, (std::set<std::string>{"SEARCH reads USING INDEX reads_account_started (account=?)"}));
    }
}

TEST(ReadLog, UnusableLocationsFailWithSqliteText) {
    TempDir dir;
    // A directory where the file should be, and a file that is not a database.
    std::filesystem::create_directories(dir.path() / "a" / "stats.sqlite");
    testing::write_file(dir.path() / "b" / "stats.sqlite", std::string(4096, 'x'));
    for (const char* sub : {"a", "b"}) {
        auto db = open_read_log(dir.path() / sub);
        ASSERT_FALSE(db) << sub;
        EXPECT_FALSE(db.error().empty());
    }
    // The exact text is SQLite's own message for a file with a wrong header.
    auto db = open_read_log(dir.path() / "b");
    EXPECT_EQ(db.error(), "file is not a database");
}

}  // namespace
}  // namespace nelta
