// The statistics summary's arithmetic, apart from the read log it is computed from: calendar
// days, month windows and streaks, and the totals, averages, month comparison, heat map and top
// applications over an account's reads. Pure: no database and no clock, so each rule can be
// tested on its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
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
};
SummaryDays summary_days(Day today);

// An account's reads of one day, as the read log's rollup sums them. The avg_ figures are over
// the reads in the averages only (those of kMinAverageMs or more, see read_log.h).
struct DayTotals {
    int64_t reads = 0, words = 0, duration_ms = 0;
    int64_t avg_reads = 0, avg_words = 0, avg_ms = 0;
    double avg_rate_sum = 0;
};

// The summary's figures over an account's per-day and per-application totals. Integer sums fail
// on overflow, as SQLite's SUM does. The rates arrive summed per day and are added day by day,
// an order of addition of its own: the mean rate may differ from SUM(rate) over the rows in
// its last bits, as SUM's own result depends on the order it meets the rows in.
class SummaryFigures {
public:
    // Days in ascending order (as strings, as SQL compares them), each once.
    void add_day(std::string day, const DayTotals& totals);
    // Applications in the order ties keep: by name, so the unnamed ones ('') first. They count
    // as "Other", together with an application of that name.
    void add_app(std::string app, int64_t reads, int64_t words);

    // The summary object of the stats_summary command. Fails with SQLite's text for SUM,
    // "integer overflow", when a sum did not fit in 64 bits.
    Result<Json> summary(const SummaryDays& days, Day today) const;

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
    std::vector<std::pair<std::string, int64_t>> words_by_day_;  // ascending
    std::vector<AppTotal> apps_;                                 // in the order they came
};

}  // namespace nelta
