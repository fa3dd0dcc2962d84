/*
 * Stores reads in the SQLite read log and answers the statistics commands from it. Each operation
 * goes through with_db, which keeps the connection locked for the whole callback and turns a
 * missing database into an error. Where an operation concerns the current account, its key is
 * taken from the cached account status before that lock. A new read is checked field by field,
 * given a calendar day and inserted; the summary is then built from totals per day and per
 * application, while history and text come from the reads themselves.
 */
#include "core/stats.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <vector>

#include "core/app.h"
#include "core/commands.h"
#include "core/read_log.h"
#include "core/stats_summary.h"

namespace nelta {
namespace {

using namespace std::chrono;

// Start-up carries on without a database when the read log cannot be opened; this is the answer
// the operations give from then on.
constexpr const char* kUnavailable = "stats unavailable";
// Used by the history command when its limit is missing or null.
constexpr int64_t kDefaultHistoryLimit = 50;

// The account key: the cached status's e-mail address, else '' (signed-out reads).
std::string account_key(App& app) {
    return app.state().account.with(
        [](const AccountStatus& status) { return status.email.value_or(std::string()); });
}

// Runs fn(SqliteDatabase&) with the connection lock held for the whole operation.
template <class Fn>
auto with_db(App& app, Fn&& fn) -> decltype(fn(std::declval<SqliteDatabase&>())) {
    // fn has to return a Status or a Result, because a missing database is reported through fn's
    // own return type. The inner lambda spells that type out since its two return statements yield
    // different types.
    return app.state().stats.with(
        [&](std::optional<SqliteDatabase>& db) -> decltype(fn(std::declval<SqliteDatabase&>())) {
            if (!db) return fail(kUnavailable);
            return fn(*db);
        });
}

Result<Day> today(App& app) {
    const auto now = app.services.clock.wall_now();
    // errno is cleared so that an error left by an earlier call is not reported as this one's. If
    // local_day fails without setting it, EOVERFLOW stands in, and the message never describes
    // error number 0.
    errno = 0;
    auto day = local_day(now);
    if (!day) return fail(std::strerror(errno != 0 ? errno : EOVERFLOW));
    return *day;
}

// Runs a statement that yields one row of integers.
Result<std::vector<int64_t>> single_row(SqliteStatement& statement, int columns) {
    std::vector<int64_t> values;
    // step() returns false both when there is no row and when the statement failed; the status
    // check below tells the two apart.
    if (statement.step()) {
        for (int i = 0; i < columns; ++i) values.push_back(statement.column_int(i));
    }
    if (auto status = statement.status(); !status) return fail(status.error());
    // A query without a row counts as zeros, so callers may index the result: one column and no
    // row gives {0}.
    if (values.empty()) values.assign(static_cast<size_t>(columns), 0);
    return values;
}

// Binds every value as text, params[0] to ?1, params[1] to ?2 and so on. The numbers decide, not
// the order in which the SQL mentions them.
Status run_bound(SqliteDatabase& db, const char* sql, const std::vector<std::string>& params) {
    auto statement = db.prepare(sql);
    if (!statement) return fail(statement.error());
    for (size_t i = 0; i < params.size(); ++i) statement->bind(static_cast<int>(i) + 1, params[i]);
    return statement->run();
}

Status delete_account_rows(SqliteDatabase& db, const std::string& account) {
    if (auto deleted = run_bound(db, "DELETE FROM reads WHERE account = ?1", {account}); !deleted) {
        return deleted;
    }
    // Deleting only marks pages as free; VACUUM rebuilds the file without them. SQLite refuses
    // VACUUM inside a transaction, so this function must not be called within one.
    return db.exec("VACUUM;");
}

// Every figure comes from the rollup the read log keeps (read_log.cpp): the account's totals per
// day and per application, a few hundred rows where the reads may be 100,000. A sum stored as
// REAL went past 64 bits at some point; it is taken from the reads again, where SUM fails with
// "integer overflow" if it still does not fit.
Result<Json> build_summary(SqliteDatabase& db, const std::string& account, Day today_date) {
    // Goes only into the recomputed avg_words and avg_ms. Reads shorter than kMinAverageMs still
    // count in the day's words and duration, but not in the sums the averages are made from.
    const std::string timed = " AND duration_ms >= " + std::to_string(kMinAverageMs);
    SummaryFigures figures;
    // Each IIF picks the stored total or its recomputation. A day with words stored as the integer
    // 1200 gives 1200 straight from the rollup; one stored as 9.3e18 has the type 'real', so its
    // words_reached values are summed from the reads of that day. avg_rate_sum needs no such
    // choice, as it is read as a floating-point number anyway.
    auto days = db.prepare(
        "SELECT day, reads,"
        " IIF(typeof(words) = 'integer', words,"
        "  (SELECT SUM(words_reached) FROM reads WHERE account = ?1 AND day = t.day)),"
        " IIF(typeof(duration_ms) = 'integer', duration_ms,"
        "  (SELECT SUM(duration_ms) FROM reads WHERE account = ?1 AND day = t.day)),"
        " avg_reads,"
        " IIF(typeof(avg_words) = 'integer', avg_words,"
        "  (SELECT SUM(words_reached) FROM reads WHERE account = ?1 AND day = t.day" +
        timed +
        ")),"
        " IIF(typeof(avg_ms) = 'integer', avg_ms,"
        "  (SELECT SUM(duration_ms) FROM reads WHERE account = ?1 AND day = t.day" +
        timed +
        ")),"
        " avg_rate_sum "
        "FROM reads_by_day AS t WHERE account = ?1 ORDER BY day");
    if (!days) return fail(days.error());
    // One bind fills ?1 in the outer query and in all of its subqueries.
    days->bind(1, account);
    while (days->step()) {
        // The indices follow the SELECT list above, where column 0 is the day itself; a column
        // added or moved there has to be moved here as well.
        const DayTotals totals{.reads = days->column_int(1),
                               .words = days->column_int(2),
                               .duration_ms = days->column_int(3),
                               .avg_reads = days->column_int(4),
                               .avg_words = days->column_int(5),
                               .avg_ms = days->column_int(6),
                               .avg_rate_sum = days->column_double(7)};
        figures.add_day(days->column_text(0).value_or(""), totals);
    }
    // The loop also ends when a step fails, for example on the overflow of a recomputed SUM.
    // Without this check a summary of only some of the days would be returned as complete.
    if (auto status = days->status(); !status) return fail(status.error());

    // Reads without a source application are filed in the rollup under '', while their rows hold
    // NULL. IFNULL makes the two match, otherwise the recomputed sum for that group would find no
    // rows.
    auto apps = db.prepare(
        "SELECT app, reads,"
        " IIF(typeof(words) = 'integer', words,"
        "  (SELECT SUM(words_reached) FROM reads"
        "   WHERE account = ?1 AND IFNULL(source_app, '') = t.app)) "
        "FROM reads_by_app AS t WHERE account = ?1 ORDER BY app");
    if (!apps) return fail(apps.error());
    apps->bind(1, account);
    while (apps->step()) {
        figures.add_app(apps->column_text(0).value_or(""), apps->column_int(1),
                        apps->column_int(2));
    }
    if (auto status = apps->status(); !status) return fail(status.error());
    return figures.summary(summary_days(today_date), today_date);
}

// Event fields: integers must be JSON integers that fit in 64 bits.
Status read_integer(const Json& object, const char* key, int64_t& out) {
    auto it = object.find(key);
    if (it == object.end()) return fail(std::string("`") + key + "` is missing");
    // The JSON library keeps non-negative parsed integers as unsigned, so those are compared with
    // the signed maximum before the conversion: 9223372036854775808 would otherwise turn negative.
    // A number written as 5.0 is a float and is refused too.
    const bool fits =
        it->is_number_integer() &&
        !(it->is_number_unsigned() &&
          it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
    if (!fits) return fail(std::string("`") + key + "` must be an integer");
    out = it->get<int64_t>();
    return {};
}

Status read_string(const Json& object, const char* key, std::string& out) {
    auto it = object.find(key);
    if (it == object.end()) return fail(std::string("`") + key + "` is missing");
    if (!it->is_string()) return fail(std::string("`") + key + "` must be a string");
    out = it->get<std::string>();
    return {};
}

}  // namespace

// Stops at the first field that is missing or of the wrong type and names it in the error. The
// command puts its own name in front, giving for example "command stats_record: argument `event`:
// `rate` is missing".
Result<ReadEvent> read_event_from_json(const Json& object) {
    if (!object.is_object()) return fail("must be an object");
    ReadEvent event;
    if (auto s = read_integer(object, "startedAt", event.startedAt); !s) return fail(s.error());
    if (auto s = read_integer(object, "durationMs", event.durationMs); !s) return fail(s.error());
    // The only field that may be left out: missing and null both leave it empty, which is later
    // stored as NULL.
    if (auto it = object.find("sourceApp"); it != object.end() && !it->is_null()) {
        if (!it->is_string()) return fail("`sourceApp` must be a string or null");
        event.sourceApp = it->get<std::string>();
    }
    if (auto s = read_string(object, "provider", event.provider); !s) return fail(s.error());
    if (auto s = read_integer(object, "chars", event.chars); !s) return fail(s.error());
    if (auto s = read_integer(object, "words", event.words); !s) return fail(s.error());
    if (auto s = read_integer(object, "wordsReached", event.wordsReached); !s)
        return fail(s.error());
    auto rate = object.find("rate");
    if (rate == object.end()) return fail("`rate` is missing");
    // Integers are accepted here as well, so a rate of 1 is read as 1.0.
    if (!rate->is_number()) return fail("`rate` must be a number");
    event.rate = rate->get<double>();
    auto completed = object.find("completed");
    if (completed == object.end()) return fail("`completed` is missing");
    if (!completed->is_boolean()) return fail("`completed` must be a boolean");
    event.completed = completed->get<bool>();
    if (auto s = read_string(object, "text", event.text); !s) return fail(s.error());
    return event;
}

Result<int64_t> stats_record(App& app, const ReadEvent& event) {
    // The setting and the account key are copied out before the database is entered, so neither of
    // those records is held while the connection is locked.
    const bool keep_history =
        app.state().settings.with([](const Settings& s) { return s.keepHistory; });
    const std::string account = account_key(app);
    return with_db(app, [&](SqliteDatabase& db) -> Result<int64_t> {
        // The day comes from the start of the read, not from the moment it is recorded. Only when
        // no day can be had from startedAt is the read filed under today.
        auto filed = read_day(event.startedAt);
        if (!filed) {
            auto date = today(app);
            if (!date) return fail(date.error());
            filed = *date;
        }
        const std::string day = day_text(*filed);
        // Keeps the words reached between 0 and the words of the text: 120 of 100 is stored as
        // 100, and -5 as 0. The outer max comes last, so a negative word count gives 0 as well.
        const int64_t reached = std::max<int64_t>(std::min(event.wordsReached, event.words), 0);

        auto insert = db.prepare(
            "INSERT INTO reads (started_at, day, duration_ms, source_app, provider, chars, words, "
            "words_reached, rate, completed, text, account) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
        if (!insert) return fail(insert.error());
        insert->bind(1, event.startedAt).bind(2, day).bind(3, event.durationMs);
        // NULL keeps an unknown application apart from one reported with an empty name, a
        // difference the history passes on.
        if (event.sourceApp) {
            insert->bind(4, *event.sourceApp);
        } else {
            insert->bind_null(4);
        }
        // With keepHistory off the row is stored without its text but with all its counts, so the
        // figures stay complete. Position 8 takes the clamped value rather than
        // event.wordsReached, and completed goes in as 1 or 0 because SQLite has no boolean type.
        insert->bind(5, event.provider)
            .bind(6, event.chars)
            .bind(7, event.words)
            .bind(8, reached)
            .bind(9, event.rate)
            .bind(10, int64_t{event.completed ? 1 : 0})
            .bind(11, keep_history ? std::string_view(event.text) : std::string_view())
            .bind(12, account);
        if (auto status = insert->run(); !status) return fail(status.error());
        // Read while the connection is still locked: another insert on it would change the last
        // row id.
        return db.last_insert_rowid();
    });
}

Result<Json> stats_summary(App& app) {
    const std::string account = account_key(app);
    return with_db(app, [&](SqliteDatabase& db) -> Result<Json> {
        auto date = today(app);
        if (!date) return fail(date.error());
        return build_summary(db, account, *date);
    });
}

// Newest reads first, for the current account only. A limit of 0 gives an empty array; a negative
// one means no limit to SQLite.
Result<Json> stats_history(App& app, int64_t limit) {
    const std::string account = account_key(app);
    return with_db(app, [&](SqliteDatabase& db) -> Result<Json> {
        // Only the first 160 characters of each text are fetched, as a preview; stats_text
        // delivers the whole text of one read. The limit is ?1 and the account ?2 although they
        // appear in the opposite order, and the binds below follow the numbers.
        auto query = db.prepare(
            "SELECT id, started_at, source_app, words, words_reached, duration_ms, completed, "
            "substr(text, 1, 160) FROM reads WHERE account = ?2 ORDER BY started_at DESC LIMIT ?1");
        if (!query) return fail(query.error());
        query->bind(1, limit).bind(2, account);
        Json items = Json::array();
        while (query->step()) {
            const auto source = query->column_text(2);
            items.push_back({{"id", query->column_int(0)},
                             {"startedAt", query->column_int(1)},
                             {"sourceApp", source ? Json(*source) : Json(nullptr)},
                             {"words", query->column_int(3)},
                             {"wordsReached", query->column_int(4)},
                             {"durationMs", query->column_int(5)},
                             {"completed", query->column_int(6) != 0},
                             {"preview", query->column_text(7).value_or("")}});
        }
        // A step that fails midway must not pass for the end of a shorter history.
        if (auto status = query->status(); !status) return fail(status.error());
        return items;
    });
}

Result<Json> stats_text(App& app, int64_t id) {
    return with_db(app, [&](SqliteDatabase& db) -> Result<Json> {
        auto query = db.prepare("SELECT text FROM reads WHERE id = ?1");
        if (!query) return fail(query.error());
        query->bind(1, id);
        // An unknown id answers null without being an error, while a read stored without text
        // answers an empty string, so the caller can tell the two apart.
        Json text = nullptr;
        if (query->step()) text = query->column_text(0).value_or("");
        if (auto status = query->status(); !status) return fail(status.error());
        return text;
    });
}

// Deleting an id that does not exist succeeds, as a DELETE that matches no row is no error in
// SQLite.
Status stats_delete(App& app, int64_t id) {
    return with_db(app, [&](SqliteDatabase& db) -> Status {
        auto statement = db.prepare("DELETE FROM reads WHERE id = ?1");
        if (!statement) return fail(statement.error());
        statement->bind(1, id);
        return statement->run();
    });
}

// Clears the current account alone. When signed out the key is '', so just the signed-out reads
// go.
Status stats_clear(App& app) {
    return stats_delete_account(app, account_key(app));
}

void stats_adopt_signed_out(App& app, const std::string& email) {
    // An empty address is the key of signed-out reads itself, so the update would only write ''
    // over ''.
    if (email.empty()) return;
    (void)with_db(app, [&](SqliteDatabase& db) -> Status {
        // The reads join those already stored under the address. A failure is dropped, since this
        // function returns nothing, and the reads then stay signed-out ones.
        return run_bound(db, "UPDATE reads SET account = ?1 WHERE account = ''", {email});
    });
}

void stats_move_account(App& app, const std::string& old_email, const std::string& new_email) {
    (void)with_db(app, [&](SqliteDatabase& db) -> Status {
        // The old address is ?1 and the new one ?2, matching the order of the list below rather
        // than the order in the SQL. Reads already under the new address stay there, so the two
        // sets merge.
        return run_bound(db, "update reads set account = ?2 where account = ?1",
                         {old_email, new_email});
    });
}

Status stats_delete_account(App& app, const std::string& account) {
    return with_db(app, [&](SqliteDatabase& db) { return delete_account_rows(db, account); });
}

// Counts the reads filed under today's date for all accounts together, signed-out ones included.
Result<int64_t> stats_count_today(App& app) {
    return with_db(app, [&](SqliteDatabase& db) -> Result<int64_t> {
        auto date = today(app);
        if (!date) return fail(date.error());
        auto query = db.prepare("SELECT COUNT(*) FROM reads WHERE day = ?1");
        if (!query) return fail(query.error());
        // Days are compared as text, so this has to be the same day_text form that stats_record
        // stores.
        query->bind(1, day_text(*date));
        auto row = single_row(*query, 1);
        if (!row) return fail(row.error());
        return (*row)[0];
    });
}

void install_stats(App&, CommandRegistry& registry) {
    // The commands here run on the pool because each waits for the connection lock and then for
    // the database, which would hold up the event loop.
    registry.add("stats_record", Execution::Pool,
                 [](App& app, const CommandCall& call) -> Result<Json> {
                     // The event is checked completely before the database is touched, so a
                     // malformed one leaves no row behind.
                     auto event = read_event_from_json(call.args["event"]);
                     if (!event)
                         return fail("command stats_record: argument `event`: " + event.error());
                     auto id = stats_record(app, *event);
                     if (!id) return fail(id.error());
                     return Json(*id);
                 });
    registry.add("stats_summary", Execution::Pool,
                 [](App& app, const CommandCall&) { return stats_summary(app); });
    registry.add("stats_history", Execution::Pool, [](App& app, const CommandCall& call) {
        // Null is treated like a missing limit, and both give the 50 newest reads.
        const auto limit = call.args.find("limit");
        const bool given = limit != call.args.end() && !limit->is_null();
        return stats_history(app, given ? limit->get<int64_t>() : kDefaultHistoryLimit);
    });
    registry.add("stats_text", Execution::Pool, [](App& app, const CommandCall& call) {
        return stats_text(app, call.args["id"].get<int64_t>());
    });
    registry.add("stats_delete", Execution::Pool, [](App& app, const CommandCall& call) {
        return null_or_error(stats_delete(app, call.args["id"].get<int64_t>()));
    });
    registry.add("stats_clear", Execution::Pool,
                 [](App& app, const CommandCall&) { return null_or_error(stats_clear(app)); });
}

}  // namespace nelta
