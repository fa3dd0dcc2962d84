// The statistics summary's arithmetic, apart from the read log it is computed from: calendar
// days, month windows and streaks, and the totals, averages, month comparison, heat map and top
// applications over an account's reads. Pure: no database and no clock, so each rule can be
// tested on its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace nelta {

// Calendar helpers, pure so the date rules can be tested on their own.
using Day = std::chrono::year_month_day;

// "%Y-%m-%d".
std::string day_text(Day day);
// Parses "%Y-%m-%d"; none unless it is a valid date in exactly that form.
std::optional<Day> parse_day(const std::string& text);
// The local calendar date of an instant; none when it cannot be represented locally.
std::optional<Day> local_day(std::chrono::system_clock::time_point instant);
// The local day of a read starting at `started_at_ms`; none when out of the representable range.
std::optional<Day> read_day(int64_t started_at_ms);

// This month so far and the comparison window of the month before: from the first of the
// previous month, as many days on as today is into this month (by adding days, so the window
// may run into this month).
struct MonthWindows {
    Day month_start;
    Day prev_start;
    Day prev_end;
};
MonthWindows month_windows(Day today);

struct Streaks {
    int64_t current = 0;
    int64_t longest = 0;
    int64_t days_active = 0;
};
// `days_newest_first` are distinct reading days; entries that are not dates are skipped. A run
// that ended yesterday still counts as current.
Streaks compute_streaks(const std::vector<std::string>& days_newest_first, Day today);

// The days the summary asks per-day figures for, as the stored "%Y-%m-%d" strings.
struct SummaryDays {
    std::string month_start, prev_start, prev_end;  // of month_windows(today)
    std::vector<std::string> heat_dates;            // the 84 days ending today, oldest first
    std::string recent_from;                        // the earliest of all these
};
SummaryDays summary_days(Day today);

// The summary's running figures over an account's reads. Rows arrive one application at a time,
// each application's in the summary index's order: first those filed before `recent_from` through
// add_read, then the later ones, with their day, through add_recent_read; end_app closes the
// application. The sums behave as SQLite's SUM over the rows in that order: integers fail on
// overflow, and the rates are added in order, so the mean is the same double to the last bit.
class SummaryFigures {
public:
    void add_read(int64_t words, int64_t duration_ms, double rate);
    // Rows of one day must arrive together; `day` is only read during the call.
    void add_recent_read(int64_t words, int64_t duration_ms, double rate,
                         std::optional<std::string_view> day);
    // The application's totals join the list under its name; reads without one count as
    // "Other".
    void end_app(const std::optional<std::string>& app);

    // The summary object of the stats_summary command. Fails with SQLite's text for SUM,
    // "integer overflow", when a sum did not fit in 64 bits.
    Result<Json> summary(const SummaryDays& days, const Streaks& streaks, Day today) const;

private:
    struct AppTotal {
        std::string app;
        int64_t words = 0;
        int64_t reads = 0;
    };

    int64_t reads_ = 0, words_ = 0, duration_ms_ = 0;
    int64_t avg_reads_ = 0, avg_words_ = 0, avg_ms_ = 0;
    double avg_rate_sum_ = 0;
    bool overflow_ = false;
    std::vector<AppTotal> apps_;  // in the order of their first rows
    AppTotal current_;            // the application whose rows are arriving
    // Recent rows come day by day: one map update per day.
    std::optional<std::string> run_day_;
    int64_t run_words_ = 0;
    std::map<std::string, int64_t> words_by_day_;  // only the days from `recent_from` on
};

}  // namespace nelta
