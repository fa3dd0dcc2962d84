// The read log's queries and writes through the stats commands, over a real database in a fixed
// time zone; the summary's figures checked against the rows recorded.
#include "core/stats.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/read_log.h"
#include "core/settings.h"
#include "core/stats_summary.h"
#include "test_support.h"

namespace nelta {
namespace {

using namespace std::chrono;
using testing::ScopedTimeZone;
using testing::FakeApp;

// US Eastern rules written out, so the tests need no time-zone database. Local dates differ from
// UTC dates for several hours each evening, which is what exposes a UTC-date fault.
constexpr const char* kEastern = "EST5EDT,M3.2.0,M11.1.0";

// Turns a local calendar time into Unix milliseconds through mktime, so the result depends on the
// time zone in force at the call. The milliseconds are added afterwards because mktime works in
// whole seconds. With no time given the result is noon, which in Eastern time has the same date in
// UTC.
int64_t local_ms(int y, int mo, int d, int h = 12, int mi = 0, int s = 0, int ms = 0) {
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    // A negative flag leaves it to mktime to work out whether daylight time applies. With 0, noon
    // in July would be taken as standard time and come out an hour late.
    t.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&t)) * 1000 + ms;
}

Day ymd(int y, unsigned m, unsigned d) {
    return year{y} / m / d;
}

// A read in brief for record(). Tests fill it by position, so the order of the fields matters. The
// default of one minute is long enough for the averages, which leave out reads under 5000 ms.
struct ReadSpec {
    Day day;
    int64_t words;
    int64_t duration_ms = 60000;
    double rate = 1.0;
    std::optional<std::string> app = "Editor";
};

// Gives each test a real log in a fake application's directory, with the commands registered and
// today fixed at 31 March 2024. Tests write through the stats functions or commands and look at
// the rows with SQL of their own, so storage is checked apart from the code that does it.
class StatsTest : public ::testing::Test {
protected:
    // The log is opened first because create_state takes it over, and the commands need that state
    // when they run. EXPECT is used since the ASSERT macros return from the function and cannot
    // stand in a constructor.
    StatsTest() {
        auto db = open_read_log(fake.config_dir());
        EXPECT_TRUE(db) << db.error();
        fake.app.create_state(default_settings(), std::move(db).value());
        install_stats(fake.app, registry);
        set_today(ymd(2024, 3, 31));
    }

    // Sets the wall clock to 15:00 local time. In Eastern time that is 19:00 or 20:00 UTC, so the
    // local and the UTC date agree.
    void set_today(Day day) {
        const int64_t afternoon =
            local_ms(int(day.year()), int(unsigned(day.month())), int(unsigned(day.day())), 15);
        fake.clock.set_wall(system_clock::time_point(milliseconds(afternoon)));
    }

    // Writes the account straight into the state. A missing address signs out, and reads recorded
    // then are stored under the empty account.
    void sign_in(const std::optional<std::string>& email) {
        fake.app.state().account.with([&](AccountStatus& s) {
            s.signedIn = email.has_value();
            s.email = email;
        });
    }

    // Builds a complete event that a test can alter before recording. It has every word reached
    // and counts five characters a word, so 42 words give 210 characters whatever the text says.
    ReadEvent event_on(Day day, int64_t words) {
        ReadEvent e;
        e.startedAt =
            local_ms(int(day.year()), int(unsigned(day.month())), int(unsigned(day.day())));
        e.durationMs = 60000;
        e.sourceApp = "Editor";
        e.provider = "nelta";
        e.chars = words * 5;
        e.words = words;
        e.wordsReached = words;
        e.rate = 1.0;
        e.completed = true;
        e.text = "some text";
        return e;
    }

    // Goes to stats_record directly, not through the command. On failure it reports the error and
    // returns -1, so the test goes on.
    int64_t record(const ReadSpec& spec) {
        ReadEvent e = event_on(spec.day, spec.words);
        e.durationMs = spec.duration_ms;
        e.rate = spec.rate;
        e.sourceApp = spec.app;
        auto id = stats_record(fake.app, e);
        EXPECT_TRUE(id) << id.error();
        return id ? *id : -1;
    }

    // Sends a command through the registry and waits for its answer. The promise turns the
    // callback into a return value, so get() blocks until the handler has replied.
    Result<Json> call(const std::string& name, const Json& args = Json::object()) {
        std::promise<Result<Json>> answer;
        registry.dispatch(fake.app, name, args, "hub", nullptr,
                          [&](const Result<Json>& result) { answer.set_value(result); });
        return answer.get_future().get();
    }

    // The first column of the first row, as SQLite renders it in text; none for no row or NULL.
    std::optional<std::string> cell(const std::string& sql) {
        return fake.app.state().stats.with([&](std::optional<SqliteDatabase>& db) {
            auto statement = db->prepare(sql);
            EXPECT_TRUE(statement) << statement.error();
            std::optional<std::string> value;
            if (statement->step()) value = statement->column_text(0);
            return value;
        });
    }

    void exec(const std::string& sql) {
        fake.app.state().stats.with([&](std::optional<SqliteDatabase>& db) {
            auto status = db->exec(sql);
            ASSERT_TRUE(status) << status.error();
        });
    }

    template <class OnRow>
    void query(const std::string& sql, OnRow&& on_row) {
        fake.app.state().stats.with([&](std::optional<SqliteDatabase>& db) {
            auto statement = db->prepare(sql);
            ASSERT_TRUE(statement) << statement.error();
            while (statement->step()) on_row(*statement);
            // The loop ends both when the rows run out and when a step fails, so the status is
            // what tells a complete result from a broken one.
            ASSERT_TRUE(statement->status()) << statement->status().error();
        });
    }

    // Where the summary's rollup disagrees with plain GROUP BY aggregates over the reads of the
    // accounts `where` selects: one line per day or application, none when they agree. Written
    // apart from the triggers' SQL (FILTER rather than IIF); the rate sums compare to 1e-9, as
    // the rollup adds and takes away in an order of its own.
    std::vector<std::string> rollup_mismatches(const std::string& where = "true") {
        // FULL JOIN keeps a day or application that only one side has, and IS NOT counts the NULLs
        // of the missing side as a difference, where <> would yield NULL and drop the row. TOTAL
        // and COALESCE give zeros for a day with only short reads: a single read of 4000 ms counts
        // in reads, words and ms but leaves avg_reads, avg_words, avg_ms and rates at 0.
        std::string sql = R"(
            WITH plain_days AS (
                SELECT account, day, COUNT(*) AS reads, SUM(words_reached) AS words,
                    SUM(duration_ms) AS ms, COUNT(*) FILTER (WHERE duration_ms >= 5000) AS avg_reads,
                    COALESCE(SUM(words_reached) FILTER (WHERE duration_ms >= 5000), 0) AS avg_words,
                    COALESCE(SUM(duration_ms) FILTER (WHERE duration_ms >= 5000), 0) AS avg_ms,
                    TOTAL(rate) FILTER (WHERE duration_ms >= 5000) AS rates
                FROM reads WHERE $where GROUP BY account, day),
            rollup_days AS (SELECT * FROM reads_by_day WHERE $where),
            plain_apps AS (
                SELECT account, COALESCE(source_app, '') AS app, COUNT(*) AS reads,
                    SUM(words_reached) AS words
                FROM reads WHERE $where GROUP BY 1, 2),
            rollup_apps AS (SELECT * FROM reads_by_app WHERE $where)
            SELECT printf('day %s %s: %s vs %s', IFNULL(p.account, r.account), IFNULL(p.day, r.day),
                printf('%s,%s,%s,%s,%s,%s,%s', p.reads, p.words, p.ms, p.avg_reads, p.avg_words,
                    p.avg_ms, p.rates),
                printf('%s,%s,%s,%s,%s,%s,%s', r.reads, r.words, r.duration_ms, r.avg_reads,
                    r.avg_words, r.avg_ms, r.avg_rate_sum))
            FROM plain_days AS p FULL JOIN rollup_days AS r
                ON r.account = p.account AND r.day = p.day
            WHERE p.reads IS NOT r.reads OR p.words IS NOT r.words OR p.ms IS NOT r.duration_ms
                OR p.avg_reads IS NOT r.avg_reads OR p.avg_words IS NOT r.avg_words
                OR p.avg_ms IS NOT r.avg_ms OR NOT abs(p.rates - r.avg_rate_sum) <= 1e-9
            UNION ALL
            SELECT printf('app %s %s: %s,%s vs %s,%s', IFNULL(p.account, r.account),
                IFNULL(p.app, r.app), p.reads, p.words, r.reads, r.words)
            FROM plain_apps AS p FULL JOIN rollup_apps AS r
                ON r.account = p.account AND r.app = p.app
            WHERE p.reads IS NOT r.reads OR p.words IS NOT r.words)";
        // The condition is applied to reads, reads_by_day and reads_by_app alike, so it may use
        // only columns they share, such as account. It must not contain $where itself, or the loop
        // would never end.
        for (auto at = sql.find("$where"); at != std::string::npos; at = sql.find("$where")) {
            sql.replace(at, 6, where);
        }
        std::vector<std::string> lines;
        query(sql, [&](SqliteStatement& row) { lines.push_back(row.column_text(0).value_or("")); });
        return lines;
    }

    // Checks the summary of the signed-in account on `today` against SQLite's own aggregate
    // statements over the account's rows.
    void expect_summary_as_plain_aggregates(const std::string& account, Day today) {
        SCOPED_TRACE(account + " on " + day_text(today));
        set_today(today);
        const std::string mine = "account = '" + account + "'";
        auto words_from = [&](const std::string& where) {
            int64_t words = 0;
            query(
                "SELECT COALESCE(SUM(words_reached),0) FROM reads WHERE " + mine + " AND " + where,
                [&](SqliteStatement& row) { words = row.column_int(0); });
            return words;
        };
        const MonthWindows w = month_windows(today);
        // The expected figures are built from the raw rows and the sizes compared at the end, so a
        // key added to the summary needs a counterpart here.
        Json expected = Json::object();
        query("SELECT COUNT(*), SUM(words_reached), SUM(duration_ms) FROM reads WHERE " + mine,
              [&](SqliteStatement& row) {
                  expected["totalWords"] = row.column_int(1);
                  expected["totalReads"] = row.column_int(0);
                  expected["totalMinutes"] = static_cast<double>(row.column_int(2)) / 60000.0;
              });
        // Days are stored as text with leading zeros, so comparing strings orders them by date.
        // The month has no upper bound: with today at 31 March, a read dated 10 April counts as
        // this month's. The comparison window is closed at both ends.
        const int64_t month = words_from("day >= '" + day_text(w.month_start) + "'");
        const int64_t prev = words_from("day >= '" + day_text(w.prev_start) + "' AND day <= '" +
                                        day_text(w.prev_end) + "'");
        expected["monthWords"] = month;
        expected["prevMonthWords"] = prev;
        expected["monthChangePct"] =
            prev >= 1 ? Json(static_cast<double>(month - prev) / static_cast<double>(prev) * 100.0)
                      : Json(nullptr);
        expected["monthTier"] = month < 1000 ? "Light" : month < 10000 ? "Moderate" : "Power";
        // Speed is all words over all minutes, not a mean of the reads' own speeds, while the rate
        // is a plain mean per read. Both divide, so the account must have a read of at least 5000
        // ms; for one without, the summary gives null.
        query("SELECT SUM(words_reached), SUM(duration_ms), SUM(rate), COUNT(*) FROM reads WHERE " +
                  mine + " AND duration_ms >= 5000",
              [&](SqliteStatement& row) {
                  const double minutes = static_cast<double>(row.column_int(1)) / 60000.0;
                  expected["avgWpm"] = static_cast<double>(row.column_int(0)) / minutes;
                  expected["avgRate"] =
                      row.column_double(2) / static_cast<double>(row.column_int(3));
              });
        // compute_streaks takes the days newest first. It serves as the reference here, so this
        // checks which days the summary counts, not the streak rules themselves.
        std::vector<std::string> reading_days;
        query("SELECT DISTINCT day FROM reads WHERE " + mine + " ORDER BY day DESC",
              [&](SqliteStatement& row) { reading_days.push_back(*row.column_text(0)); });
        const Streaks streaks = compute_streaks(reading_days, today);
        expected["currentStreak"] = streaks.current;
        expected["longestStreak"] = streaks.longest;
        expected["daysActive"] = streaks.days_active;
        Json heatmap = Json::array();
        // Oldest day first and today last, 84 entries in all. A day without reads still gets an
        // entry with 0 words, and reads dated after today fall outside.
        for (int i = 83; i >= 0; --i) {
            const std::string date = day_text(Day(sys_days(today) - days(i)));
            heatmap.push_back({{"date", date}, {"words", words_from("day = '" + date + "'")}});
        }
        expected["heatmap"] = heatmap;
        // Ties: the unnamed reads' "Other" first, then by name.
        Json top = Json::array();
        // Grouping by the displayed name puts NULL, the empty string and a literal Other into one
        // group before LIMIT picks six. The MAX term is 1 only for a group holding an unnamed
        // read, so an Other made up of literal names alone has no lead in a tie.
        const std::string top_apps =
            "SELECT COALESCE(NULLIF(source_app,''),'Other'), SUM(words_reached), COUNT(*) "
            "FROM reads WHERE " +
            mine +
            " GROUP BY 1 ORDER BY 2 DESC, MAX(COALESCE(source_app, '') = '') DESC, 1 LIMIT 6";
        query(top_apps, [&](SqliteStatement& row) {
            top.push_back({{"app", *row.column_text(0)},
                           {"words", row.column_int(1)},
                           {"reads", row.column_int(2)}});
        });
        expected["apps"] = top;
        expected["today"] = day_text(today);

        auto summary = stats_summary(fake.app);
        ASSERT_TRUE(summary) << summary.error();
        ASSERT_EQ(summary->size(), expected.size());
        for (const auto& [key, value] : expected.items()) {
            // SQL gives SUM no order of addition; the rollup's differs from the plain one's.
            if (key == "avgRate" && value.is_number()) {
                EXPECT_DOUBLE_EQ((*summary)[key].get<double>(), value.get<double>());
            } else {
                EXPECT_EQ((*summary)[key], value) << key;
            }
        }
    }

    // Members are built in this order, so the time zone is in force before the fake application
    // exists and outlasts it.
    ScopedTimeZone zone{kEastern};
    FakeApp fake;
    CommandRegistry registry;
};

TEST_F(StatsTest, RecordStoresTheReadWithClampedWordsAndTheLocalDay) {
    struct Case {
        int64_t words, reached, stored;
    };
    // The words reached are held between 0 and the length of the read: 14 of 10 is stored as 10
    // and -3 as 0. A length of -2 leaves no room at all, so 5 becomes 0.
    for (const auto& c : {Case{10, 14, 10}, Case{10, -3, 0}, Case{10, 7, 7}, Case{-2, 5, 0}}) {
        ReadEvent e = event_on(ymd(2024, 3, 7), c.words);
        e.wordsReached = c.reached;
        auto id = stats_record(fake.app, e);
        ASSERT_TRUE(id) << id.error();
        EXPECT_EQ(cell("SELECT words_reached FROM reads WHERE id = " + std::to_string(*id)),
                  std::to_string(c.stored));
    }

    ReadEvent e = event_on(ymd(2026, 3, 7), 3);
    // The next day is the second Sunday of March, when kEastern changes to daylight time at 02:00.
    // If that offset were applied too early, this instant would read 00:59:59 on the 8th.
    e.startedAt = local_ms(2026, 3, 7, 23, 59, 59, 900);  // already 8 March in UTC
    e.durationMs = 5000;
    e.sourceApp.reset();
    e.rate = 1.25;
    e.completed = false;
    e.text = "three little words";
    auto id = stats_record(fake.app, e);
    ASSERT_TRUE(id);
    const std::string row = "FROM reads WHERE id = " + std::to_string(*id);
    EXPECT_EQ(cell("SELECT day " + row), "2026-03-07");
    EXPECT_EQ(cell("SELECT started_at " + row), std::to_string(e.startedAt));
    EXPECT_EQ(cell("SELECT source_app " + row), std::nullopt);
    // The 15 characters are three words times five, as event_on set them, although the text has
    // 18: the figures are stored as given, not counted again. The empty last field is the account,
    // as nobody is signed in.
    EXPECT_EQ(
        cell("SELECT printf('%d|%s|%d|%d|%.2f|%d|%s|%s', duration_ms, provider, chars, words, "
             "rate, completed, text, account) " +
             row),
        "5000|nelta|15|3|1.25|0|three little words|");
}

TEST_F(StatsTest, ReadsBefore1970AreFiledByFlooredSeconds) {
    // Replaces the fixture's zone, because in Eastern time both roundings land on 31 December.
    // Only in UTC does -100 ms give 1969 when floored to -1 second and 1970 when truncated to 0.
    ScopedTimeZone utc("UTC0");
    ReadEvent e = event_on(ymd(2024, 1, 1), 1);
    e.startedAt = -100;  // 1969-12-31 23:59:59.900 UTC; truncation would give 1970
    auto id = stats_record(fake.app, e);
    ASSERT_TRUE(id);
    EXPECT_EQ(cell("SELECT day FROM reads WHERE id = " + std::to_string(*id)), "1969-12-31");
}

TEST_F(StatsTest, WithoutHistoryTheTextIsDroppedButTheFiguresKept) {
    fake.app.state().settings.with([](Settings& s) { s.keepHistory = false; });
    const auto id = record({ymd(2024, 3, 30), 42});
    const std::string row = " FROM reads WHERE id = " + std::to_string(id);
    EXPECT_EQ(cell("SELECT text" + row), "");
    EXPECT_EQ(cell("SELECT chars || '/' || words || '/' || words_reached" + row), "210/42/42");
    auto text = call("stats_text", {{"id", id}});
    ASSERT_TRUE(text);
    // An empty string means the read exists without its text; an id that is not in the log gives
    // null instead.
    EXPECT_EQ(*text, "");
}

TEST_F(StatsTest, RecordCommandReadsTheEventOrNamesTheFaultyKey) {
    // A valid event from which the broken ones are copied. Its rate is the integer 1, which passes
    // for a number, and a null sourceApp is allowed.
    Json event = {{"startedAt", local_ms(2024, 3, 31)},
                  {"durationMs", 6000},
                  {"sourceApp", nullptr},
                  {"provider", "web"},
                  {"chars", 11},
                  {"words", 2},
                  {"wordsReached", 2},
                  {"rate", 1},
                  {"completed", true},
                  {"text", "hello world"}};
    auto first = call("stats_record", {{"event", event}});
    ASSERT_TRUE(first) << first.error();
    auto second = call("stats_record", {{"event", event}});
    ASSERT_TRUE(second);
    // The same event sent twice makes two reads with rising ids; nothing is merged as a duplicate.
    EXPECT_GT(second->get<int64_t>(), first->get<int64_t>());

    struct Case {
        const char* key;
        Json value;  // null removes the key
        const char* error;
    };
    // Each row spoils one key, and the message must name it. 1.5 is not whole and
    // 18446744073709551615 is 2^64 - 1, past a signed 64-bit integer, so both are refused rather
    // than rounded or wrapped.
    const Case cases[] = {
        {"words", nullptr, "`words` is missing"},
        {"startedAt", 1.5, "`startedAt` must be an integer"},
        {"startedAt", 18446744073709551615ull, "`startedAt` must be an integer"},
        {"rate", "fast", "`rate` must be a number"},
        {"completed", 1, "`completed` must be a boolean"},
        {"sourceApp", 7, "`sourceApp` must be a string or null"},
        {"text", nullptr, "`text` is missing"},
    };
    for (const auto& c : cases) {
        Json broken = event;
        if (c.value.is_null()) {
            broken.erase(c.key);
        } else {
            broken[c.key] = c.value;
        }
        auto result = call("stats_record", {{"event", broken}});
        ASSERT_FALSE(result) << c.key;
        EXPECT_EQ(result.error(),
                  std::string("command stats_record: argument `event`: ") + c.error);
    }
    EXPECT_EQ(cell("SELECT COUNT(*) FROM reads"), "2");
}

TEST_F(StatsTest, SummaryOfAnEmptyLog) {
    auto summary = call("stats_summary");
    ASSERT_TRUE(summary) << summary.error();
    Json heatmap = (*summary)["heatmap"];
    // With the heat map taken out, the rest is compared as one string, which also pins the order
    // of the keys and the form of the numbers: minutes read 0.0 while counts read 0. The averages
    // and the change are null, not zero, as there is nothing to divide by.
    summary->erase("heatmap");
    EXPECT_EQ(
        summary->dump(),
        R"({"totalWords":0,"totalReads":0,"totalMinutes":0.0,"monthWords":0,"prevMonthWords":0,)"
        R"("monthChangePct":null,"monthTier":"Light","avgWpm":null,"avgRate":null,)"
        R"("currentStreak":0,"longestStreak":0,"daysActive":0,"apps":[],"today":"2024-03-31"})");
    ASSERT_EQ(heatmap.size(), 84u);
    // Across the leap day: the 84 days ending on 31 March 2024 start on 8 January.
    const std::pair<size_t, const char*> dates[] = {{0, "2024-01-08"},  {23, "2024-01-31"},
                                                    {24, "2024-02-01"}, {52, "2024-02-29"},
                                                    {53, "2024-03-01"}, {83, "2024-03-31"}};
    for (const auto& [index, date] : dates) EXPECT_EQ(heatmap[index]["date"], date) << index;
    for (const auto& entry : heatmap) EXPECT_EQ(entry["words"], 0);
}

TEST_F(StatsTest, SummaryFigures) {
    // The reads of 1 and 2 March count both in the month and in the comparison window. The month
    // is 100 + 50 + 7 + 200 + 13 = 370, the window 200 + 13 + 300 = 513.
    const ReadSpec reads[] = {
        {ymd(2024, 3, 31), 100},
        {ymd(2024, 3, 30), 50, 4000, 3.0, "Browser"},  // too short for the averages
        {ymd(2024, 3, 3), 7, 60000, 1.0, "Mail"},      // after the comparison window
        {ymd(2024, 3, 2), 200, 120000, 1.5, std::nullopt},
        {ymd(2024, 3, 1), 13, 60000, 1.0, "Mail"},
        {ymd(2024, 2, 1), 300, 60000, 1.0, ""},
        {ymd(2024, 1, 31), 1000},  // before the comparison window
        {ymd(2023, 12, 1), 11},    // before the heat map
    };
    for (const auto& r : reads) record(r);
    // Another account's read changes nothing.
    sign_in("other@example.com");
    record({ymd(2024, 3, 31), 5000});
    sign_in(std::nullopt);

    auto summary = call("stats_summary");
    ASSERT_TRUE(summary) << summary.error();
    const Json& s = *summary;
    EXPECT_EQ(s["totalWords"], 1681);
    EXPECT_EQ(s["totalReads"], 8);
    EXPECT_DOUBLE_EQ(s["totalMinutes"].get<double>(), 484000.0 / 60000.0);
    EXPECT_EQ(s["monthWords"], 370);
    EXPECT_EQ(s["prevMonthWords"], 513);  // 1 February to 2 March
    EXPECT_DOUBLE_EQ(s["monthChangePct"].get<double>(), (370.0 - 513.0) / 513.0 * 100.0);
    EXPECT_EQ(s["monthTier"], "Light");
    // Without the 4000 ms read there are 1681 - 50 = 1631 words in 480000 ms, or 8 minutes. The
    // seven reads left have rates that add up to 6 * 1.0 + 1.5 = 7.5.
    EXPECT_DOUBLE_EQ(s["avgWpm"].get<double>(), 1631.0 / 8.0);
    EXPECT_DOUBLE_EQ(s["avgRate"].get<double>(), 7.5 / 7.0);
    // 30 and 31 March make the current run, 1 to 3 March the longest.
    EXPECT_EQ(s["currentStreak"], 2);
    EXPECT_EQ(s["longestStreak"], 3);
    EXPECT_EQ(s["daysActive"], 8);
    EXPECT_EQ(s["heatmap"][83], Json({{"date", "2024-03-31"}, {"words", 100}}));
    EXPECT_EQ(s["heatmap"][81], Json({{"date", "2024-03-29"}, {"words", 0}}));
    EXPECT_EQ(s["heatmap"][23], Json({{"date", "2024-01-31"}, {"words", 1000}}));
    int64_t heat_sum = 0;
    for (const auto& entry : s["heatmap"]) heat_sum += entry["words"].get<int64_t>();
    EXPECT_EQ(heat_sum, 1681 - 11);
    // Editor has 100 + 1000 + 11 words. The reads with a NULL and an empty application, 200 and
    // 300 words, share the Other entry.
    EXPECT_EQ(s["apps"].dump(),
              R"([{"app":"Editor","words":1111,"reads":3},{"app":"Other","words":500,"reads":2},)"
              R"({"app":"Browser","words":50,"reads":1},{"app":"Mail","words":20,"reads":2}])");
}

TEST_F(StatsTest, TierAndChangeFollowTheMonthTotals) {
    struct Case {
        int64_t month, prev;
        const char* tier;
        std::optional<double> change;
    };
    // The limits belong to the higher tier: 999 is Light and 1000 Moderate, 9999 Moderate and
    // 10000 Power. The change for 500 after 200 is 300 / 200, or 150 percent.
    const Case cases[] = {
        {999, 0, "Light", std::nullopt},     {1000, 0, "Moderate", std::nullopt},
        {9999, 0, "Moderate", std::nullopt}, {10000, 0, "Power", std::nullopt},
        {500, 200, "Light", 150.0},          {0, 400, "Light", -100.0},
    };
    // On the 15th the comparison window is 1 to 15 February, so the read of 10 February lies
    // inside it.
    set_today(ymd(2024, 3, 15));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.month);
        ASSERT_TRUE(stats_clear(fake.app));
        // A zero records nothing, so those cases test a month without rows, not one with a read of
        // no words.
        if (c.month > 0) record({ymd(2024, 3, 10), c.month});
        if (c.prev > 0) record({ymd(2024, 2, 10), c.prev});
        auto s = stats_summary(fake.app);
        ASSERT_TRUE(s) << s.error();
        EXPECT_EQ((*s)["monthTier"], c.tier);
        if (c.change) {
            EXPECT_DOUBLE_EQ((*s)["monthChangePct"].get<double>(), *c.change);
        } else {
            EXPECT_TRUE((*s)["monthChangePct"].is_null());
        }
    }
}

TEST_F(StatsTest, AveragesIgnoreShortReadsAndAppsKeepTheTopSix) {
    // At 4999 ms the read is one short of the limit: its words count in the total, but the
    // averages have nothing left to work with.
    record({ymd(2024, 3, 31), 30, 4999, 2.0});
    auto s = stats_summary(fake.app);
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)["totalWords"], 30);
    EXPECT_TRUE((*s)["avgWpm"].is_null());
    EXPECT_TRUE((*s)["avgRate"].is_null());

    ASSERT_TRUE(stats_clear(fake.app));
    for (int i = 1; i <= 7; ++i)
        record({ymd(2024, 3, 31), i * 10, 60000, 1.0, "App" + std::to_string(i)});
    s = stats_summary(fake.app);
    ASSERT_TRUE(s);
    std::vector<std::string> apps;
    for (const auto& a : (*s)["apps"]) apps.push_back(a["app"]);
    EXPECT_EQ(apps, (std::vector<std::string>{"App7", "App6", "App5", "App4", "App3", "App2"}));
}

TEST_F(StatsTest, AppsAreGroupedByExactNameWithUnnamedReadsUnderOther) {
    struct Read {
        std::optional<std::string> app;
        int64_t words;
    };
    struct Case {
        const char* name;
        std::vector<Read> reads;
        const char* apps;
    };
    // In the first case four names tie at 20 words. Other leads as it holds an unnamed read, then
    // upper case sorts before lower case by byte value. In the third, the two unnamed reads of 4
    // words make 8 and take first place; choosing six groups before merging would fill three
    // places with groups of 4 words and lose E.
    const Case cases[] = {
        {"case and trailing spaces tell names apart; a literal Other joins the unnamed; ties keep "
         "name order",
         {{"editor", 20},
          {"Zed", 20},
          {std::nullopt, 10},
          {"Other", 10},
          {"Editor", 20},
          {"Visual Studio Code ", 7},
          {"Visual Studio Code", 7}},
         R"([{"app":"Other","words":20,"reads":2},{"app":"Editor","words":20,"reads":1},)"
         R"({"app":"Zed","words":20,"reads":1},{"app":"editor","words":20,"reads":1},)"
         R"({"app":"Visual Studio Code","words":7,"reads":1},)"
         R"({"app":"Visual Studio Code ","words":7,"reads":1}])"},
        {"without unnamed reads a literal Other takes its place by name",
         {{"Zed", 5}, {"Other", 5}, {"Apple", 5}},
         R"([{"app":"Apple","words":5,"reads":1},{"app":"Other","words":5,"reads":1},)"
         R"({"app":"Zed","words":5,"reads":1}])"},
        {"unnamed reads merge before the six are chosen",
         {{"A", 7}, {"B", 6}, {"C", 5}, {"D", 4}, {"E", 3}, {"F", 2}, {std::nullopt, 4}, {"", 4}},
         R"([{"app":"Other","words":8,"reads":2},{"app":"A","words":7,"reads":1},)"
         R"({"app":"B","words":6,"reads":1},{"app":"C","words":5,"reads":1},)"
         R"({"app":"D","words":4,"reads":1},{"app":"E","words":3,"reads":1}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(stats_clear(fake.app));
        for (size_t i = 0; i < c.reads.size(); ++i) {
            record(
                {ymd(2024, 3, 29 + unsigned(i % 3)), c.reads[i].words, 60000, 1.0, c.reads[i].app});
        }
        auto s = stats_summary(fake.app);
        ASSERT_TRUE(s) << s.error();
        EXPECT_EQ((*s)["apps"].dump(), c.apps);
    }
}

// The summary's figures are plain aggregates over the account's rows. A varied log (unnamed and
// look-alike applications, zero and negative durations, rates that binary fractions cannot hold,
// reads dated after today) is checked against SQLite's own aggregate statements, and the rollup
// the summary reads against plain aggregates of every account: as recorded, then after each
// operation that takes reads away or moves them onto another account's days and applications.
TEST_F(StatsTest, SummaryAgreesWithPlainAggregatesOverAVariedLog) {
    const std::optional<std::string> apps[] = {
        std::nullopt, "",   "Other", "Editor", "editor", "Browser", "A very long application name",
        "Mail",       "Zed"};
    // 4999, 5000 and 5001 sit around the limit for the averages. varied_read adds at most 2000 ms,
    // so -3000 stays negative.
    const int64_t durations[] = {0, -3000, 4999, 5000, 5001, 60000, 123457};
    uint32_t seed = 20240410;
    // A linear congruential generator with a fixed seed, so every run checks the same log. The
    // unsigned product wraps by rule, and the shift drops the lowest bits, which repeat after few
    // steps in such a generator.
    auto next = [&seed](uint32_t n) {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<int64_t>((seed >> 8) % n);
    };
    auto varied_read = [&] {
        // Dates span 130 days, from 3 December 2023 to 10 April 2024, so reads can fall after the
        // earlier of the todays below. Braces evaluate their items from left to right, which keeps
        // the order of the draws fixed.
        ReadSpec r{Day(sys_days(ymd(2024, 4, 10)) - days(next(130))), next(400)};
        r.duration_ms = durations[next(7)] + next(3) * 1000;
        r.rate = 0.5 + 0.1 * static_cast<double>(next(16));
        r.app = apps[next(9)];
        return r;
    };
    // One transaction, so the fill does not pay a disk sync per row.
    exec("BEGIN;");
    std::vector<int64_t> ids;
    for (int i = 0; i < 600; ++i) ids.push_back(record(varied_read()));
    sign_in("a@example.com");
    for (int i = 0; i < 60; ++i) record(varied_read());
    sign_in("other@example.com");
    for (int i = 0; i < 20; ++i) record({ymd(2024, 3, 1 + i), 1000, 9000, 1.7, "Editor"});
    exec("COMMIT;");

    // The comparison window runs into March for 31 March, is a single day for 1 March and lies in
    // the year before for 15 January. 10 April is the last date a read can have.
    const Day todays[] = {ymd(2024, 3, 31), ymd(2024, 3, 1), ymd(2024, 1, 15), ymd(2024, 4, 10)};
    auto expect_agreement = [&](const char* step, const std::string& account) {
        SCOPED_TRACE(step);
        // The rollup is compared for all accounts before the summary of one. That account is left
        // signed in, which the final stats_clear relies on.
        EXPECT_EQ(rollup_mismatches(), std::vector<std::string>{});
        sign_in(account.empty() ? std::nullopt : std::optional(account));
        for (const Day today : todays) expect_summary_as_plain_aggregates(account, today);
    };
    expect_agreement("as recorded", "");

    // Every third read goes, which empties some days and applications.
    for (size_t i = 0; i < ids.size(); i += 3) ASSERT_TRUE(stats_delete(fake.app, ids[i]));
    expect_agreement("after deletes", "");

    // The account already has 60 reads, so where a day or application is shared, adoption has to
    // add to its rollup rows and cannot just rename the signed-out ones.
    stats_adopt_signed_out(fake.app, "a@example.com");
    expect_agreement("adopted by an account with reads of its own", "a@example.com");

    stats_move_account(fake.app, "a@example.com", "other@example.com");
    expect_agreement("moved onto another account with reads", "other@example.com");

    // By now every read belongs to the account signed in, so the clear empties the log. The rollup
    // must then have no rows at all, not rows left at zero.
    ASSERT_TRUE(stats_clear(fake.app));
    EXPECT_EQ(rollup_mismatches(), std::vector<std::string>{});
    EXPECT_EQ(
        cell("SELECT (SELECT COUNT(*) FROM reads_by_day) + (SELECT COUNT(*) FROM reads_by_app)"),
        "0");
}

// A file written before the rollup existed gets it built from its reads when it is first opened,
// and only then; the index the summary used to walk goes.
TEST_F(StatsTest, AnOlderFileGetsTheRollupBuiltFromItsReads) {
    constexpr const char* kReadsBeforeAccounts =
        "CREATE TABLE reads (id INTEGER PRIMARY KEY AUTOINCREMENT, started_at INTEGER NOT NULL,"
        " day TEXT NOT NULL, duration_ms INTEGER NOT NULL DEFAULT 0, source_app TEXT,"
        " provider TEXT NOT NULL DEFAULT '', chars INTEGER NOT NULL DEFAULT 0,"
        " words INTEGER NOT NULL DEFAULT 0, words_reached INTEGER NOT NULL DEFAULT 0,"
        " rate REAL NOT NULL DEFAULT 1.0, completed INTEGER NOT NULL DEFAULT 0,"
        " text TEXT NOT NULL DEFAULT '');"
        "CREATE INDEX reads_day ON reads(day);"
        "CREATE INDEX reads_started ON reads(started_at DESC);";
    // 300 reads over 100 days ending on the fixture's today, some in a second account.
    auto fill = [](bool accounts) {
        // As 7 and 100 share no factor, i * 7 % 100 visits each day three times in 300 rows.
        // Durations run from 0 to 8000 ms, on both sides of the limit for the averages.
        return std::string(
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
                   "INSERT INTO reads (started_at, day, duration_ms, source_app, words, "
                   "words_reached, rate") +
               (accounts ? ", account" : "") +
               ") SELECT i, date('2024-03-31', '-' || (i * 7 % 100) || ' days'), (i % 9) * 1000,"
               " CASE i % 5 WHEN 0 THEN NULL WHEN 1 THEN '' WHEN 2 THEN 'Other' WHEN 3 THEN"
               " 'Editor' ELSE 'Mail' END, i, i * 13 % 50, 0.5 + (i % 7) * 0.1" +
               (accounts ? ", IIF(i % 4 = 0, 'a@example.com', '')" : "") + " FROM n;";
    };
    struct Case {
        const char* name;
        std::string schema;
        bool overflowing_account;
    };
    const Case cases[] = {
        {"before accounts", kReadsBeforeAccounts + fill(false), false},
        {"before the rollup",
         std::string(kReadsBeforeAccounts) +
             "ALTER TABLE reads ADD COLUMN account TEXT NOT NULL DEFAULT '';"
             "CREATE INDEX reads_account ON reads(account, day);"
             "CREATE INDEX reads_summary ON reads"
             "(account, source_app, day, words_reached, duration_ms, rate);"
             "CREATE INDEX reads_account_started ON reads(account, started_at DESC);" +
             fill(true) +
             // A day whose words pass 64 bits must not stop the file from opening.
             "INSERT INTO reads (started_at, day, words_reached, account) VALUES"
             " (1, '2024-03-30', 4611686018427387905, 'big@example.com'),"
             " (2, '2024-03-30', 4611686018427387905, 'big@example.com');",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        {
            // This connection closes at the end of the block, before open_read_log opens the file.
            // The name has to be the one open_read_log uses, or it would start an empty log.
            auto old = SqliteDatabase::open(dir.path() / "stats.sqlite");
            ASSERT_TRUE(old) << old.error();
            ASSERT_TRUE(old->exec(c.schema));
        }
        // The second opening finds the rollup and must leave it as it is.
        for (int opening = 0; opening < 2; ++opening) {
            fake.app.state().stats.with([&](std::optional<SqliteDatabase>& db) {
                db.reset();
                auto reopened = open_read_log(dir.path());
                ASSERT_TRUE(reopened) << reopened.error();
                db = std::move(reopened).value();
            });
            // The account with the oversized day is left out, since the plain SUM over it would
            // fail and end the whole comparison. A rollup built twice over would show here as
            // doubled sums.
            EXPECT_EQ(rollup_mismatches("account != 'big@example.com'"),
                      std::vector<std::string>{});
            // group_concat over no rows yields NULL, so nullopt means the index is gone.
            EXPECT_EQ(
                cell("SELECT group_concat(name) FROM sqlite_master WHERE name = 'reads_summary'"),
                std::nullopt);
        }
        if (c.overflowing_account) {
            sign_in("big@example.com");
            auto big = stats_summary(fake.app);
            EXPECT_EQ(big ? big->dump() : big.error(), "integer overflow");
        }
        sign_in(std::nullopt);
        expect_summary_as_plain_aggregates("", ymd(2024, 3, 31));
        // The triggers came with the rollup.
        record({ymd(2024, 3, 31), 5, 6000, 1.0, "Editor"});
        EXPECT_EQ(rollup_mismatches("account != 'big@example.com'"), std::vector<std::string>{});
    }
}

// SQLite's + turns an integer sum past 64 bits into REAL where its SUM fails; the rollup's sums
// keep that REAL, and the summary then sums the reads again. Once a delete brings the sums back
// into range, the figures are exact again: what a REAL kept would have lost shows in the words.
TEST_F(StatsTest, SumsBeyondSixtyFourBitsFailAsSqliteDoes) {
    // Twice this is 2^63 + 2, past the largest signed 64-bit value, while one alone fits. The
    // final 1 matters too: a double has 53 significant bits and would hold only 2^62, so a figure
    // that had passed through REAL would differ from the exact one.
    constexpr int64_t kBig = std::numeric_limits<int64_t>::max() / 2 + 2;  // 2^62 + 1
    struct Case {
        const char* name;
        int64_t words, duration_ms;
        unsigned second_day;  // the first read is on the 31st
    };
    // With two days each daily sum fits and only the total runs over; with one day the daily sum
    // itself does.
    const Case cases[] = {
        {"words of two days", kBig, 60000, 30},
        {"durations of two days", 10, kBig, 30},
        {"words of one day", kBig, 60000, 31},
        {"durations of one day", 10, kBig, 31},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(stats_clear(fake.app));
        std::vector<int64_t> ids;
        for (unsigned day : {31u, c.second_day}) {
            ReadEvent e = event_on(ymd(2024, 3, day), 1);
            // Both fields are set because the words reached are held to the length of the read.
            e.words = e.wordsReached = c.words;
            e.durationMs = c.duration_ms;
            auto id = stats_record(fake.app, e);
            ASSERT_TRUE(id) << id.error();
            ids.push_back(*id);
        }
        auto summary = stats_summary(fake.app);
        ASSERT_FALSE(summary);
        EXPECT_EQ(summary.error(), "integer overflow");

        // The first read, on 31 March, stays, so the last heat map entry, the only application and
        // the total must all show its exact words.
        ASSERT_TRUE(stats_delete(fake.app, ids[1]));
        summary = stats_summary(fake.app);
        ASSERT_TRUE(summary) << summary.error();
        EXPECT_EQ((*summary)["totalWords"], c.words);
        EXPECT_EQ((*summary)["heatmap"][83]["words"], c.words);
        EXPECT_EQ((*summary)["apps"][0]["words"], c.words);
        EXPECT_EQ((*summary)["totalMinutes"], static_cast<double>(c.duration_ms) / 60000.0);
    }
}

TEST_F(StatsTest, HistoryTextAndDelete) {
    // The starts are a second apart, which fixes the order of the history, and 55 reads exceed its
    // default limit of 50.
    for (int i = 0; i < 55; ++i) {
        ReadEvent e = event_on(ymd(2024, 3, 1), 4);
        e.startedAt += i * 1000;
        e.text = "read " + std::to_string(i);
        ASSERT_TRUE(stats_record(fake.app, e));
    }
    std::string long_text;
    for (int i = 0; i < 300; ++i) long_text += "\xC3\xA9";  // é: 300 characters, 600 bytes
    ReadEvent e = event_on(ymd(2024, 3, 2), 300);
    e.sourceApp.reset();
    e.wordsReached = 120;
    e.completed = false;
    e.text = long_text;
    const int64_t long_id = *stats_record(fake.app, e);

    auto history = call("stats_history");
    ASSERT_TRUE(history) << history.error();
    ASSERT_EQ(history->size(), 50u);
    std::string preview;
    // The preview is cut to 160 characters, which are 320 bytes here; a cut by bytes would leave
    // only 80.
    for (int i = 0; i < 160; ++i) preview += "\xC3\xA9";
    EXPECT_EQ((*history)[0].dump(), Json({{"id", long_id},
                                          {"startedAt", e.startedAt},
                                          {"sourceApp", nullptr},
                                          {"words", 300},
                                          {"wordsReached", 120},
                                          {"durationMs", 60000},
                                          {"completed", false},
                                          {"preview", preview}})
                                        .dump());
    EXPECT_EQ((*history)[1]["preview"], "read 54");
    EXPECT_EQ((*history)[1]["completed"], true);
    auto three = call("stats_history", {{"limit", 3}});
    ASSERT_TRUE(three);
    EXPECT_EQ(three->size(), 3u);

    auto text = call("stats_text", {{"id", long_id}});
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, long_text);
    ASSERT_TRUE(call("stats_delete", {{"id", long_id}}));
    text = call("stats_text", {{"id", long_id}});
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->is_null());
    // Deleting an id that is already gone is no error and answers null.
    auto again = call("stats_delete", {{"id", long_id}});
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->is_null());
    EXPECT_EQ(cell("SELECT COUNT(*) FROM reads"), "55");
}

TEST_F(StatsTest, AccountsAreKeptApartAdoptedMovedAndDeleted) {
    for (int i = 0; i < 3; ++i) record({ymd(2024, 3, 31), 10});
    sign_in("b@example.com");
    record({ymd(2024, 3, 31), 1});
    sign_in("a@example.com");
    auto history = stats_history(fake.app, 50);
    ASSERT_TRUE(history);
    EXPECT_TRUE(history->empty());

    // Adoption moves the three signed-out reads and leaves the other account's single read where
    // it is.
    stats_adopt_signed_out(fake.app, "a@example.com");
    auto summary = stats_summary(fake.app);
    ASSERT_TRUE(summary);
    EXPECT_EQ((*summary)["totalReads"], 3);
    EXPECT_EQ(cell("SELECT COUNT(*) FROM reads WHERE account = 'b@example.com'"), "1");
    EXPECT_EQ(cell("SELECT COUNT(*) FROM reads WHERE account = ''"), "0");

    // Adoption with an empty address does nothing.
    sign_in(std::nullopt);
    record({ymd(2024, 3, 31), 10});
    stats_adopt_signed_out(fake.app, "");
    EXPECT_EQ(cell("SELECT COUNT(*) FROM reads WHERE account = ''"), "1");

    stats_move_account(fake.app, "a@example.com", "c@example.com");
    EXPECT_EQ(cell("SELECT COUNT(*) FROM reads WHERE account = 'c@example.com'"), "3");
    EXPECT_EQ(cell("SELECT COUNT(*) FROM reads WHERE account = 'a@example.com'"), "0");

    auto today = stats_count_today(fake.app);  // every account
    ASSERT_TRUE(today);
    // Three moved reads, one of the second account and one signed out, all dated 31 March.
    EXPECT_EQ(*today, 5);

    // Deletes by the name given, here while nobody is signed in, whereas stats_clear goes by the
    // account in the state.
    ASSERT_TRUE(stats_delete_account(fake.app, "c@example.com"));
    EXPECT_EQ(cell("SELECT COUNT(*) FROM reads"), "2");
    sign_in("b@example.com");
    ASSERT_TRUE(call("stats_clear"));
    // One row with an empty account gives an empty string; two would give a comma and none NULL,
    // so this checks the count as well.
    EXPECT_EQ(cell("SELECT group_concat(account) FROM reads"), "");  // only the signed-out read
}

TEST_F(StatsTest, SqliteErrorsComeBackAsTheirText) {
    // The rollup tables outlive the drop, yet the summary has to fail like the rest and not answer
    // from its sums.
    ASSERT_TRUE(fake.app.state().stats.with(
        [](std::optional<SqliteDatabase>& db) { return db->exec("DROP TABLE reads;"); }));
    for (const char* command : {"stats_summary", "stats_history", "stats_clear"}) {
        auto result = call(command);
        ASSERT_FALSE(result) << command;
        EXPECT_EQ(result.error(), "no such table: reads") << command;
    }
    auto recorded = stats_record(fake.app, event_on(ymd(2024, 3, 31), 1));
    ASSERT_FALSE(recorded);
    EXPECT_EQ(recorded.error(), "no such table: reads");
}

// Stands apart from the fixture because that opens a log. Here the state gets no connection, while
// the commands are registered as usual and must answer with an error.
TEST(StatsUnavailable, EveryOperationSaysSoWithoutAConnection) {
    ScopedTimeZone zone(kEastern);
    FakeApp fake;
    fake.app.create_state(default_settings(), std::nullopt);
    CommandRegistry registry;
    install_stats(fake.app, registry);
    // The arguments are complete and of the right types, so the error cannot come from the
    // argument checks.
    const std::pair<const char*, Json> calls[] = {
        {"stats_record",
         {{"event",
           {{"startedAt", 0},
            {"durationMs", 0},
            {"sourceApp", nullptr},
            {"provider", ""},
            {"chars", 0},
            {"words", 1},
            {"wordsReached", 1},
            {"rate", 1.0},
            {"completed", true},
            {"text", ""}}}}},
        {"stats_summary", Json::object()},
        {"stats_history", Json::object()},
        {"stats_text", {{"id", 1}}},
        {"stats_delete", {{"id", 1}}},
        {"stats_clear", Json::object()},
    };
    for (const auto& [name, args] : calls) {
        std::promise<Result<Json>> answer;
        registry.dispatch(fake.app, name, args, "hub", nullptr,
                          [&](const Result<Json>& r) { answer.set_value(r); });
        const auto result = answer.get_future().get();
        ASSERT_FALSE(result) << name;
        EXPECT_EQ(result.error(), "stats unavailable") << name;
    }
    EXPECT_EQ(stats_count_today(fake.app).error(), "stats unavailable");
    EXPECT_EQ(stats_delete_account(fake.app, "a@example.com").error(), "stats unavailable");
    stats_adopt_signed_out(fake.app, "a@example.com");  // ignored, must not fail or crash
    stats_move_account(fake.app, "a@example.com", "b@example.com");
}

}  // namespace
}  // namespace nelta
