/*
 * Turns per-day and per-application totals into the summary JSON, with the calendar arithmetic it
 * needs. A caller gets its day strings from summary_days, feeds totals through add_day and
 * add_app, then calls summary, which derives the month comparison, heat map, streaks and top
 * applications from them. Days travel as text and are searched by binary search, so they must
 * arrive in ascending order. Integer sums share one overflow flag that is raised while adding and
 * reported when summary runs.
 */
#include "core/stats_summary.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <utility>

#include "util/time_format.h"

namespace nelta {
namespace {

using namespace std::chrono;

constexpr int kHeatmapDays = 84;
constexpr size_t kTopApps = 6;

// On overflow the wrapped value is stored and the flag raised. The flag is not cleared here, so a
// run of additions can be tested once at the end; until that test passes, the sums mean nothing.
void add_checked(int64_t& sum, int64_t value, bool& overflow) {
    if (__builtin_add_overflow(sum, value, &sum)) overflow = true;
}

using WordsByDay = std::vector<std::pair<std::string, int64_t>>;

// Binary search, so the list must be ascending. A day without an entry yields the next later one,
// or end() when there is none, so a caller wanting an exact day must compare the key.
WordsByDay::const_iterator first_from(const WordsByDay& words_by_day, const std::string& day) {
    return std::lower_bound(
        words_by_day.begin(), words_by_day.end(), day,
        [](const auto& entry, const std::string& d) { return entry.first < d; });
}

// Words of the days from `first` to `last` (inclusive; open-ended without one).
int64_t words_between(const WordsByDay& words_by_day, const std::string& first,
                      const std::optional<std::string>& last, bool& overflow) {
    int64_t words = 0;
    for (auto it = first_from(words_by_day, first);
         it != words_by_day.end() && (!last || it->first <= *last); ++it) {
        add_checked(words, it->second, overflow);
    }
    return words;
}

}  // namespace

std::string day_text(Day day) {
    char buffer[32];
    // Month and day are padded to two digits so that, for years of equal length, text order is
    // date order: "2024-09-30" sorts before "2024-10-01".
    std::snprintf(buffer, sizeof buffer, "%d-%02u-%02u", static_cast<int>(day.year()),
                  static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
    return buffer;
}

std::optional<Day> parse_day(const std::string& text) {
    // Exactly digits, '-', two digits, '-', two digits.
    const auto first_dash = text.find('-');
    // The size test must come before the second dash is read, as it proves that index exists. In
    // "2024-03-05" the first dash is at 4, the size is 10 and the second dash is at 7. A leading
    // dash, as in a negative year, is refused.
    if (first_dash == std::string::npos || first_dash == 0 || text.size() != first_dash + 6 ||
        text[first_dash + 3] != '-') {
        return std::nullopt;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        if (i == first_dash || i == first_dash + 3) continue;
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
    }
    if (first_dash > 6) return std::nullopt;  // beyond the calendar's years
    // The checks above leave one to six digits here and exactly two for month and day, so stoi can
    // neither fail to parse nor go out of range.
    const int year_value = std::stoi(text.substr(0, first_dash));
    const int month_value = std::stoi(text.substr(first_dash + 1, 2));
    const int day_value = std::stoi(text.substr(first_dash + 4, 2));
    const Day day{year{year_value}, month{static_cast<unsigned>(month_value)},
                  std::chrono::day{static_cast<unsigned>(day_value)}};
    // Catches well-formed text that names no real date, such as "2023-02-29" or month 13.
    if (!day.ok()) return std::nullopt;
    return day;
}

std::optional<Day> read_day(int64_t started_at_ms) {
    // Floor division, so a read just before 1970 falls on 31 December 1969.
    const auto started = floor<seconds>(milliseconds(started_at_ms));
    const std::time_t whole = static_cast<std::time_t>(started.count());
    std::tm local{};
    if (!local_calendar_time(whole, local)) return std::nullopt;
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 give March 2024.
    return Day{year{local.tm_year + 1900}, month{static_cast<unsigned>(local.tm_mon + 1)},
               std::chrono::day{static_cast<unsigned>(local.tm_mday)}};
}

// Goes through read_day so that "today" and a read's day follow the same local-time rule.
std::optional<Day> local_day(system_clock::time_point instant) {
    return read_day(floor<milliseconds>(instant).time_since_epoch().count());
}

// Stepping back one day from the first finds the previous month, across a year's start too. For 31
// March 2023 the previous month starts on 1 February, today is 30 days into its month, and the
// window ends on 3 March.
MonthWindows month_windows(Day today_date) {
    const Day month_start = today_date.year() / today_date.month() / 1;
    const Day last_of_prev = sys_days(month_start) - std::chrono::days(1);
    const Day prev_start = last_of_prev.year() / last_of_prev.month() / 1;
    const auto into_month = static_cast<unsigned>(today_date.day()) - 1;
    const Day prev_end = Day(sys_days(prev_start) + std::chrono::days(into_month));
    return {month_start, prev_start, prev_end};
}

// Works on day counts, so runs cross month ends. The days must be distinct and newest first: a
// repeated day would break both runs and be counted twice in days_active.
Streaks compute_streaks(const std::vector<std::string>& days_newest_first, Day today_date) {
    std::vector<sys_days> dates;
    for (const auto& text : days_newest_first) {
        if (auto day = parse_day(text)) dates.push_back(sys_days(*day));
    }
    Streaks streaks;
    streaks.days_active = static_cast<int64_t>(dates.size());
    if (dates.empty()) return streaks;

    sys_days expected = sys_days(today_date);
    // Without a read today the current run may start yesterday. With today the 10th and reads on
    // the 9th, 8th and 6th, current is 2; if the newest were the 8th, the first comparison would
    // fail and leave 0.
    if (dates.front() != expected) expected -= std::chrono::days(1);
    for (const sys_days date : dates) {
        if (date != expected) break;
        ++streaks.current;
        expected -= std::chrono::days(1);
    }

    int64_t run = 0;
    std::optional<sys_days> previous;
    // Oldest to newest, so a run grows when a date is one day after the previous one and restarts
    // at 1 after a gap.
    for (auto it = dates.rbegin(); it != dates.rend(); ++it) {
        run = (previous && *it == *previous + std::chrono::days(1)) ? run + 1 : 1;
        streaks.longest = std::max(streaks.longest, run);
        previous = *it;
    }
    return streaks;
}

SummaryDays summary_days(Day today_date) {
    const MonthWindows windows = month_windows(today_date);
    SummaryDays days{day_text(windows.month_start),
                     day_text(windows.prev_start),
                     day_text(windows.prev_end),
                     {}};
    // One less than the count because today is included: 83 days back through today makes 84.
    const sys_days heat_start = sys_days(today_date) - std::chrono::days(kHeatmapDays - 1);
    for (int i = 0; i < kHeatmapDays; ++i) {
        days.heat_dates.push_back(day_text(Day(heat_start + std::chrono::days(i))));
    }
    return days;
}

// Appends without sorting, so the caller's ascending order is what the later searches rely on. The
// rate sum is floating point and does not take part in the overflow check.
void SummaryFigures::add_day(std::string day, const DayTotals& totals) {
    add_checked(reads_, totals.reads, overflow_);
    add_checked(words_, totals.words, overflow_);
    add_checked(duration_ms_, totals.duration_ms, overflow_);
    add_checked(avg_reads_, totals.avg_reads, overflow_);
    add_checked(avg_words_, totals.avg_words, overflow_);
    add_checked(avg_ms_, totals.avg_ms, overflow_);
    avg_rate_sum_ += totals.avg_rate_sum;
    words_by_day_.emplace_back(std::move(day), totals.words);
}

void SummaryFigures::add_app(std::string app, int64_t reads, int64_t words) {
    // Renamed before the lookup, so unnamed reads and an application really called "Other" share
    // one entry, placed where the first of them arrived.
    if (app.empty()) app = "Other";
    auto same = std::find_if(apps_.begin(), apps_.end(),
                             [&](const AppTotal& entry) { return entry.app == app; });
    if (same == apps_.end()) {
        // The entry lists words before reads, the reverse of the parameters.
        apps_.push_back({std::move(app), words, reads});
    } else {
        add_checked(same->words, words, overflow_);
        add_checked(same->reads, reads, overflow_);
    }
}

Result<Json> SummaryFigures::summary(const SummaryDays& days, Day today_date) const {
    // A local copy lets the window sums below raise the flag while the object stays unchanged, so
    // summary can be called again.
    bool overflow = overflow_;
    // No last day is given, so entries dated after today count towards this month as well.
    const int64_t month_words =
        words_between(words_by_day_, days.month_start, std::nullopt, overflow);
    const int64_t prev_words =
        words_between(words_by_day_, days.prev_start, days.prev_end, overflow);
    if (overflow) return fail("integer overflow");  // SQLite's text for SUM

    // 150 words against 100 gives 50.0. A previous window without words gives null, since there is
    // nothing to divide by.
    const Json change = prev_words >= 1 ? Json(static_cast<double>(month_words - prev_words) /
                                               static_cast<double>(prev_words) * 100.0)
                                        : Json(nullptr);
    // 999 words are "Light", 1000 "Moderate" and 10000 "Power".
    const char* tier = month_words < 1000 ? "Light" : month_words < 10000 ? "Moderate" : "Power";
    // Words per minute over the averaged reads: 300 words in 90000 ms is 300 / 1.5 = 200.
    const Json avg_wpm =
        avg_ms_ >= 1
            ? Json(static_cast<double>(avg_words_) / (static_cast<double>(avg_ms_) / 60000.0))
            : Json(nullptr);
    const Json avg_rate =
        avg_reads_ >= 1 ? Json(avg_rate_sum_ / static_cast<double>(avg_reads_)) : Json(nullptr);

    Json heatmap = Json::array();
    for (const auto& date : days.heat_dates) {
        auto it = first_from(words_by_day_, date);
        // The search may land on a later day, so the key is compared; days without reads get 0
        // words.
        const bool read = it != words_by_day_.end() && it->first == date;
        heatmap.push_back({{"date", date}, {"words", read ? it->second : 0}});
    }

    std::vector<std::string> days_newest_first;
    days_newest_first.reserve(words_by_day_.size());
    for (auto it = words_by_day_.rbegin(); it != words_by_day_.rend(); ++it) {
        days_newest_first.push_back(it->first);
    }
    const Streaks streaks = compute_streaks(days_newest_first, today_date);

    std::vector<AppTotal> top = apps_;
    // Sorts a copy, and stably, so applications with equal words keep their order of arrival.
    std::stable_sort(top.begin(), top.end(),
                     [](const AppTotal& a, const AppTotal& b) { return a.words > b.words; });
    if (top.size() > kTopApps) top.resize(kTopApps);
    Json apps_json = Json::array();
    for (const auto& entry : top) {
        apps_json.push_back({{"app", entry.app}, {"words", entry.words}, {"reads", entry.reads}});
    }

    return Json{{"totalWords", words_},
                {"totalReads", reads_},
                {"totalMinutes", static_cast<double>(duration_ms_) / 60000.0},
                {"monthWords", month_words},
                {"prevMonthWords", prev_words},
                {"monthChangePct", change},
                {"monthTier", tier},
                {"avgWpm", avg_wpm},
                {"avgRate", avg_rate},
                {"currentStreak", streaks.current},
                {"longestStreak", streaks.longest},
                {"daysActive", streaks.days_active},
                {"heatmap", std::move(heatmap)},
                {"apps", std::move(apps_json)},
                {"today", day_text(today_date)}};
}

}  // namespace nelta
