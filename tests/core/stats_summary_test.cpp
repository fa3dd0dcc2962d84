// The summary's calendar rules on their own: month windows, the stored day form and streaks.
#include "core/stats_summary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nelta {
namespace {

using namespace std::chrono;

// Runs month_windows, parse_day and compute_streaks over tables of hand-worked cases. The tests
// pass their own dates in, so no clock, time zone or database takes part, and days are compared as
// day_text strings so that a failure shows readable dates.
Day ymd(int y, unsigned m, unsigned d) {
    return year{y} / m / d;
}

TEST(StatsDates, MonthWindowsAddDaysInsteadOfClamping) {
    struct Case {
        Day today, month_start, prev_start, prev_end;
    };
    // The previous window starts on the first of last month and runs for as many days as this
    // month has had so far. For 31 March 2024 that is 1 February plus 30 days, or 2 March;
    // clamping would give 29 February.
    const Case cases[] = {
        {ymd(2024, 3, 31), ymd(2024, 3, 1), ymd(2024, 2, 1), ymd(2024, 3, 2)},  // leap year
        {ymd(2023, 3, 31), ymd(2023, 3, 1), ymd(2023, 2, 1), ymd(2023, 3, 3)},
        {ymd(2024, 3, 1), ymd(2024, 3, 1), ymd(2024, 2, 1), ymd(2024, 2, 1)},
        {ymd(2024, 1, 15), ymd(2024, 1, 1), ymd(2023, 12, 1), ymd(2023, 12, 15)},
        {ymd(2024, 5, 31), ymd(2024, 5, 1), ymd(2024, 4, 1), ymd(2024, 5, 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(day_text(c.today));
        const auto w = month_windows(c.today);
        EXPECT_EQ(day_text(w.month_start), day_text(c.month_start));
        EXPECT_EQ(day_text(w.prev_start), day_text(c.prev_start));
        EXPECT_EQ(day_text(w.prev_end), day_text(c.prev_end));
    }
}

TEST(StatsDates, ParsesOnlyRealDatesInTheStoredForm) {
    EXPECT_EQ(day_text(*parse_day("2024-02-29")), "2024-02-29");
    EXPECT_EQ(day_text(*parse_day("1999-12-31")), "1999-12-31");
    // Each entry breaks the form or the calendar, by a missing zero, another separator, extra
    // characters or a day that does not exist.
    for (const char* bad : {"2023-02-29", "2024-13-01", "2024-1-05", "2024-01-5", "2024/01/05",
                            "2024-01-05 ", "", "-2024-01-05", "abcd-ef-gh", "2024-00-10"}) {
        EXPECT_FALSE(parse_day(bad)) << bad;
    }
}

TEST(StatsDates, Streaks) {
    const Day t = ymd(2024, 3, 1);
    struct Case {
        const char* name;
        std::vector<std::string> days;  // newest first, as the query returns them
        int64_t current, longest, active;
    };
    // A run whose last day was yesterday is still current; one that ended two days ago is not. In
    // the longer case 31 December to 3 January makes four days.
    const Case cases[] = {
        {"no reads", {}, 0, 0, 0},
        {"yesterday and the day before", {"2024-02-29", "2024-02-28"}, 2, 2, 2},
        {"today and two days ago", {"2024-03-01", "2024-02-28"}, 1, 1, 2},
        {"ended two days ago", {"2024-02-28", "2024-02-27"}, 0, 2, 2},
        {"older run is longer",
         {"2024-03-01", "2024-02-29", "2024-01-03", "2024-01-02", "2024-01-01", "2023-12-31"},
         2,
         4,
         6},
        {"non-dates are skipped", {"2024-03-01", "someday", "2024-02-29"}, 2, 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto s = compute_streaks(c.days, t);
        EXPECT_EQ(s.current, c.current);
        EXPECT_EQ(s.longest, c.longest);
        EXPECT_EQ(s.days_active, c.active);
    }
}

}  // namespace
}  // namespace nelta
