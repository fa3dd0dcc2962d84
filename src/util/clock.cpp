/*
 * Supplies time either from the system's clocks or from two stored time points that move only on
 * request. In the manual clock a sleep is just an advance, and one mutex guards both time points,
 * so threads can read them while another moves them.
 */
#include "util/clock.h"

#include <thread>

namespace nelta {

int64_t whole_milliseconds(std::chrono::nanoseconds duration) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

std::chrono::steady_clock::time_point SystemClock::monotonic_now() {
    return std::chrono::steady_clock::now();
}

std::chrono::system_clock::time_point SystemClock::wall_now() {
    return std::chrono::system_clock::now();
}

void SystemClock::sleep_for(std::chrono::nanoseconds duration) {
    std::this_thread::sleep_for(duration);
}

ManualClock::ManualClock() : ManualClock(std::chrono::sys_days{std::chrono::year{2024} / 1 / 1}) {}

ManualClock::ManualClock(std::chrono::system_clock::time_point wall_start)
    : monotonic_(std::chrono::steady_clock::time_point{} + std::chrono::hours{1000}),
      wall_(wall_start) {}

std::chrono::steady_clock::time_point ManualClock::monotonic_now() {
    std::lock_guard lock(mutex_);
    return monotonic_;
}

std::chrono::system_clock::time_point ManualClock::wall_now() {
    std::lock_guard lock(mutex_);
    return wall_;
}

void ManualClock::sleep_for(std::chrono::nanoseconds duration) {
    advance(duration);
}

void ManualClock::advance(std::chrono::nanoseconds duration) {
    if (duration <= std::chrono::nanoseconds::zero()) return;
    std::lock_guard lock(mutex_);
    // Each clock counts in its own tick, and the cast drops what is finer: with a microsecond
    // system clock, 1500 ns moves wall_ by 1 µs.
    monotonic_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration);
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
}

// Unlike advance(), this may move the wall clock backwards.
void ManualClock::set_wall(std::chrono::system_clock::time_point wall) {
    std::lock_guard lock(mutex_);
    wall_ = wall;
}

}  // namespace nelta
