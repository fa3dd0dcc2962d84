/*
 * Checks local time formatting, the conversion to whole milliseconds and the manually driven
 * clock. Formatting depends on the process-wide TZ variable, so these tests hold a
 * `ScopedTimeZone` while they format and build their inputs in UTC with `utc`. The manual clock
 * keeps a wall time and a monotonic time: sleeping moves both forward at once, while setting the
 * wall time or advancing by a negative amount leaves the monotonic one where it was. No test here
 * really waits for time to pass.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/util/scoped_time_zone.h"
#include "util/clock.h"
#include "util/time_format.h"

namespace nelta {
namespace {

using namespace std::chrono;
using testing::ScopedTimeZone;

// Builds the instant from calendar fields without using TZ, so the inputs do not change with the
// zone under test. The fraction is added to the whole seconds; callers may pass milliseconds,
// which convert without loss.
system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s,
                             microseconds fraction = {}) {
    return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s} + fraction;
}

TEST(UtilTimeFormat, TimestampIsLocalTimeWithMilliseconds) {
    struct Case {
        const char* zone;
        system_clock::time_point time;
        const char* expected;
    };
    // The EST5 case crosses a year: 02:00 on 1 January minus 5 hours is 21:00 on 31 December. 7999
    // microseconds print as .007, cut and not rounded. The 1969 case lies 750 ms before the epoch,
    // so the second must be rounded down to leave a fraction of +250 ms.
    const Case cases[] = {
        {"UTC", utc(2024, 5, 1, 9, 3, 7, milliseconds{42}), "2024-05-01 09:03:07.042"},
        // POSIX zone strings need no tz database: "JST-9" is UTC+9, "EST5" is UTC-5.
        {"JST-9", utc(2024, 5, 1, 9, 3, 7, milliseconds{42}), "2024-05-01 18:03:07.042"},
        {"EST5", utc(2025, 1, 1, 2, 0, 0, milliseconds{999}), "2024-12-31 21:00:00.999"},
        {"UTC", utc(2024, 5, 1, 9, 3, 7, microseconds{7999}), "2024-05-01 09:03:07.007"},
        {"UTC", utc(1969, 12, 31, 23, 59, 59, milliseconds{250}), "1969-12-31 23:59:59.250"},
    };
    for (const auto& c : cases) {
        // Lives for one pass of the loop, so TZ is put back before the next case sets its own.
        ScopedTimeZone zone(c.zone);
        EXPECT_EQ(format_local_timestamp(c.time), c.expected) << c.zone;
    }
}

TEST(UtilTimeFormat, PatternsAreStrftimePlusMilliseconds) {
    ScopedTimeZone zone("UTC");
    const auto time = utc(2026, 3, 7, 21, 4, 5, milliseconds{60});
    // `%.3f` is the addition to strftime: it writes the dot and three digits, so 60 ms gives
    // ".060". An escaped percent must be recognised first, which is why "%%.3f" yields the literal
    // text "%.3f".
    const std::pair<const char*, const char*> cases[] = {
        {"%Y-%m-%d", "2026-03-07"},
        {"%H:%M%.3f", "21:04.060"},
        {"100%% at %H", "100% at 21"},
        {"%%.3f", "%.3f"},
        {"", ""},
    };
    for (const auto& [pattern, expected] : cases) {
        EXPECT_EQ(format_local_time(time, pattern), expected) << pattern;
    }
}

// Rounding down would give -2 for -1999 microseconds, whereas cutting gives -1. In the last case
// 2500 microseconds add just 2 ms to 1704067201 whole seconds.
TEST(UtilClock, WholeMillisecondsDropTheFractionTowardsZero) {
    EXPECT_EQ(whole_milliseconds(microseconds(1999)), 1);
    EXPECT_EQ(whole_milliseconds(microseconds(-1999)), -1);
    EXPECT_EQ(whole_milliseconds(nanoseconds(999999)), 0);
    EXPECT_EQ(whole_milliseconds(minutes(2)), 120000);
    EXPECT_EQ(whole_milliseconds(utc(2024, 1, 1, 0, 0, 1, microseconds(2500)).time_since_epoch()),
              1704067201002);
}

TEST(UtilManualClock, SleepsAdvanceBothClocksInstantly) {
    ManualClock clock;
    Clock& as_clock = clock;  // production code sees only the interface
    const auto start = as_clock.monotonic_now();
    const auto wall_start = as_clock.wall_now();

    // A 60 ms wait polled every 2 ms takes exactly 30 polls and exactly 60 ms of clock time.
    int polls = 0;
    while (as_clock.monotonic_now() - start < milliseconds{60}) {
        as_clock.sleep_for(milliseconds{2});
        ++polls;
    }
    EXPECT_EQ(polls, 30);
    EXPECT_EQ(as_clock.monotonic_now() - start, milliseconds{60});
    EXPECT_EQ(as_clock.wall_now() - wall_start, milliseconds{60});

    clock.advance(hours{24});
    // The day comes on top of the 60 ms already slept, so the wall clock has moved by the sum.
    EXPECT_EQ(as_clock.wall_now() - wall_start, hours{24} + milliseconds{60});
}

TEST(UtilManualClock, WallCanJumpWhileMonotonicTimeNeverGoesBack) {
    ManualClock clock(utc(2024, 3, 9, 23, 59, 59));
    const auto monotonic = clock.monotonic_now();
    // A negative step must not move the monotonic time, since code measuring elapsed time relies
    // on it never decreasing.
    clock.advance(-seconds{5});
    EXPECT_EQ(clock.monotonic_now(), monotonic);

    // The wall clock may be set back by years; the monotonic reading stays the same.
    clock.set_wall(utc(2020, 1, 1, 0, 0, 0));
    EXPECT_EQ(clock.wall_now(), utc(2020, 1, 1, 0, 0, 0));
    EXPECT_EQ(clock.monotonic_now(), monotonic);
}

// Four threads of 1000 sleeps at 1 ms make exactly 4000 ms. If two threads could read and write
// the time without excluding each other, some steps would be lost and the sum would be smaller.
TEST(UtilManualClock, ConcurrentSleepsAllCount) {
    ManualClock clock;
    const auto start = clock.monotonic_now();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&clock] {
            for (int i = 0; i < 1000; ++i) clock.sleep_for(milliseconds{1});
        });
    }
    // The clock is read after all threads have ended, so the total is final.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(clock.monotonic_now() - start, milliseconds{4000});
}

}  // namespace
}  // namespace nelta
