// The injectable source of time. Production code asks a Clock instead of std::chrono so tests can
// drive waits, windows and day boundaries deterministically with ManualClock.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace nelta {

// Whole milliseconds of a duration, the fraction dropped (towards zero): how timings are logged
// and reported, and how a wall-clock instant becomes milliseconds since 1970.
int64_t whole_milliseconds(std::chrono::nanoseconds duration);

class Clock {
  public:
    virtual ~Clock() = default;
    // For measuring durations and deadlines; never jumps.
    virtual std::chrono::steady_clock::time_point monotonic_now() = 0;
    // Calendar time, for timestamps and dates.
    virtual std::chrono::system_clock::time_point wall_now() = 0;
    virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
    // Whether sleep_for takes real time (so a waiter may block on something else instead); a
    // scripted clock moves at once.
    virtual bool sleeps_in_real_time() const { return false; }
};

class SystemClock final : public Clock {
  public:
    std::chrono::steady_clock::time_point monotonic_now() override;
    std::chrono::system_clock::time_point wall_now() override;
    void sleep_for(std::chrono::nanoseconds duration) override;
    bool sleeps_in_real_time() const override { return true; }
};

// Time moves only when told to. sleep_for advances the clock by the requested duration and
// returns at once, so a poll loop "wait 60 ms in 2 ms steps" finishes instantly and always takes
// exactly the same number of steps. Safe to use from several threads.
class ManualClock final : public Clock {
  public:
    // Defaults: the monotonic clock starts well away from its epoch (so a zero time_point can
    // still mean "never"), the wall clock at 2024-01-01 00:00:00 UTC.
    ManualClock();
    explicit ManualClock(std::chrono::system_clock::time_point wall_start);

    std::chrono::steady_clock::time_point monotonic_now() override;
    std::chrono::system_clock::time_point wall_now() override;
    void sleep_for(std::chrono::nanoseconds duration) override;

    // Moves both clocks forward; negative durations are ignored (monotonic time never goes back).
    void advance(std::chrono::nanoseconds duration);
    // Sets the wall clock only (a user changing the system time); monotonic time is unaffected.
    void set_wall(std::chrono::system_clock::time_point wall);

  private:
    std::mutex mutex_;
    std::chrono::steady_clock::time_point monotonic_;
    std::chrono::system_clock::time_point wall_;
};

}  // namespace nelta
