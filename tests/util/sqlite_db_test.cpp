// The SQLite wrapper's row visitor (visit_rows) and statement reuse, over an in-memory database.
#include "util/sqlite_db.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace nelta {
namespace {

// Keeps `text` optional so that a NULL and an empty string compare as different values. `n` needs
// 64 bits because one stored value is 9000000000. The defaulted equality compares `rate` exactly,
// which works because the expected literals are the same doubles that were inserted.
struct Row {
    int64_t n;
    std::optional<std::string> text;
    double rate;
    bool operator==(const Row&) const = default;
};

class SqliteVisitTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so each one starts with its own in-memory
    // database and an empty `rows`.
    SqliteVisitTest() {
        auto opened = SqliteDatabase::open(":memory:");
        EXPECT_TRUE(opened) << opened.error();
        db.emplace(std::move(opened).value());
        EXPECT_TRUE(db->exec(
            "CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER, text TEXT, rate REAL);"
            "INSERT INTO t VALUES (1, 7, 'a', 0.5), (2, -3, NULL, 1.25), (3, 7, '', 2),"
            " (4, 9000000000, 'caf\xc3\xa9', 0.1);"));
    }

    std::optional<SqliteDatabase> db;
    std::vector<Row> rows;
    // Indexes count from the first value after the visitor argument: in `visit_rows(?1, n, text,
    // rate)` `n` is 0, `text` is 1 and `rate` is 2. A failing ASSERT here leaves just the lambda,
    // not the test that bound it.
    const SqliteRowVisitor collect = [this](const SqliteValues& values) {
        ASSERT_EQ(values.size(), 3);
        const auto text = values.text_at(1);
        rows.push_back({values.int_at(0),
                        text ? std::optional<std::string>(*text) : std::nullopt,
                        values.double_at(2)});
    };
};

TEST_F(SqliteVisitTest, HandsEveryRowsValuesInTheWalksOrderAndYieldsOneNull) {
    auto statement = db->prepare("SELECT visit_rows(?1, n, text, rate) FROM t");
    ASSERT_TRUE(statement) << statement.error();
    statement->bind_visitor(1, collect);
    // The function consumes the four table rows inside one step and produces a single NULL row.
    // The second step then returns false, and `status()` tells a normal end from a failure.
    ASSERT_TRUE(statement->step());
    EXPECT_TRUE(statement->column_is_null(0));
    EXPECT_FALSE(statement->step());
    ASSERT_TRUE(statement->status());
    // An integer in a REAL column comes back as a double; NULL and '' stay apart.
    EXPECT_EQ(rows, (std::vector<Row>{{7, "a", 0.5},
                                      {-3, std::nullopt, 1.25},
                                      {7, "", 2.0},
                                      {9000000000, "caf\xc3\xa9", 0.1}}));
}

TEST_F(SqliteVisitTest, AResetStatementRunsAgainWithNewBindingsAndForgetsItsFailure) {
    bool fail_next = true;
    const SqliteRowVisitor visitor = [&](const SqliteValues& values) {
        // An exception from the visitor must surface as the statement's error, with its message
        // unchanged.
        if (fail_next) throw std::runtime_error("first run fails");
        collect(values);
    };
    auto statement =
        db->prepare("SELECT visit_rows(?1, n, text, rate) FROM t WHERE n = ?2 ORDER BY id");
    ASSERT_TRUE(statement) << statement.error();
    statement->bind_visitor(1, visitor).bind(2, int64_t{7});
    const Status first = statement->run();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "first run fails");

    // The bound visitor captured this flag by reference, so changing it alters the next run
    // without binding again.
    fail_next = false;
    statement->reset();
    ASSERT_TRUE(statement->run());  // the same bindings
    statement->reset();
    // Replaces just parameter 2; the visitor bound before the first run must survive both resets.
    // The second run collected ids 1 and 3, and this one adds id 2.
    statement->bind(2, int64_t{-3});
    ASSERT_TRUE(statement->run());
    EXPECT_EQ(rows, (std::vector<Row>{{7, "a", 0.5}, {7, "", 2.0}, {-3, std::nullopt, 1.25}}));
}

TEST_F(SqliteVisitTest, RunsOnlyWithAVisitorBoundByTheProgram) {
    // A view cannot hold parameters, so NULL stands in the visitor's place. The expected error is
    // SQLite's own refusal to call the function from the schema, not the missing-visitor message.
    ASSERT_TRUE(db->exec("CREATE VIEW v AS SELECT visit_rows(NULL, n) FROM t;"));
    struct Case {
        const char* name;
        const char* sql;
        const char* error;
    };
    const Case cases[] = {
        {"no arguments", "SELECT visit_rows() FROM t",
         "visit_rows needs a bound visitor as its first argument"},
        {"a plain value instead of the visitor", "SELECT visit_rows(?1, n) FROM t",
         "visit_rows needs a bound visitor as its first argument"},
        {"a view stored in the file", "SELECT * FROM v", "unsafe use of visit_rows()"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto statement = db->prepare(c.sql);
        // A case may be refused while preparing or while running, so both outcomes end up in one
        // `status`.
        Status status = statement ? Status{} : fail(statement.error());
        if (statement) {
            if (std::string(c.sql).find("?1") != std::string::npos) {
                statement->bind(1, int64_t{1});
            }
            status = statement->run();
        }
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error(), c.error);
    }
    EXPECT_TRUE(rows.empty());
}

}  // namespace
}  // namespace nelta
