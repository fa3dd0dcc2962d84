/*
 * Plays scripted keyboard states to a sampling thread and wakes threads that wait for a key press.
 * New states pass through script, which counts a press when something is newly held; samples then
 * take the queued ones in order. A wait compares that count with the count last reported, so a
 * press scripted before the wait began still ends it. One mutex guards the state, and one
 * condition variable serves all waiters, each with its own predicate.
 */
#include "platform/fake/fake_key_state.h"

namespace nelta {
namespace {

// Masking with ~before leaves just the newly set bits. Going from Ctrl to Alt is true although
// Ctrl was let go; going from Ctrl+Alt to Ctrl is false.
bool holds_more(const KeySnapshot& next, const KeySnapshot& before) {
    return (next.modifiers & ~before.modifiers) != 0 ||
           (next.other_keys & ~before.other_keys).any() ||
           (next.left_button && !before.left_button) ||
           (next.right_button && !before.right_button) ||
           (next.middle_button && !before.middle_button);
}

}  // namespace

// Callers hold mutex_. The comparison is with the last scripted state, not the last sampled one,
// so a press counts at once even while older snapshots are queued.
void FakeKeyState::script(const KeySnapshot& next) {
    if (holds_more(next, last_scripted_)) ++presses_;
    last_scripted_ = next;
}

void FakeKeyState::push(KeySnapshot snapshot) {
    std::lock_guard lock(mutex_);
    script(snapshot);
    queue_.push_back(snapshot);
    changed_.notify_all();
}

void FakeKeyState::push_all(const std::vector<KeySnapshot>& snapshots) {
    std::lock_guard lock(mutex_);
    // Each snapshot is compared with its predecessor in the batch: down, up, down from an idle
    // state adds two presses.
    for (const auto& snapshot : snapshots) script(snapshot);
    queue_.insert(queue_.end(), snapshots.begin(), snapshots.end());
    changed_.notify_all();
}

void FakeKeyState::set_resting(KeySnapshot snapshot) {
    std::lock_guard lock(mutex_);
    script(snapshot);
    resting_ = snapshot;
    changed_.notify_all();
}

void FakeKeyState::set_physical(KeySnapshot held) {
    std::lock_guard lock(mutex_);
    physical_ = held.modifiers;
}

size_t FakeKeyState::samples() const {
    std::lock_guard lock(mutex_);
    return samples_;
}

size_t FakeKeyState::queued() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

bool FakeKeyState::wait_until_drained(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // An empty queue means the last snapshot was handed out, not that the sampling thread has
    // finished acting on it.
    return changed_.wait_for(lock, timeout, [&] { return queue_.empty(); });
}

void FakeKeyState::set_endless_waits(bool endless) {
    std::lock_guard lock(mutex_);
    endless_waits_ = endless;
}

bool FakeKeyState::wait_until_waiting(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return waiting_ > 0; });
}

KeySnapshot FakeKeyState::snapshot() {
    std::lock_guard lock(mutex_);
    ++samples_;
    // Notifying before the pop is enough: a woken waiter cannot test the queue until this call
    // returns and frees the lock.
    changed_.notify_all();
    if (queue_.empty()) return resting_;
    KeySnapshot next = queue_.front();
    queue_.pop_front();
    return next;
}

uint8_t FakeKeyState::physical_modifiers() {
    std::lock_guard lock(mutex_);
    return physical_;
}

bool FakeKeyState::wait_for_key_press(std::chrono::milliseconds timeout, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    const auto pressed = [&] { return presses_ != presses_reported_; };
    if (!pressed() && timeout.count() > 0) {
        ++waiting_;
        changed_.notify_all();
        // The stop request is looked at between short slices of the wait, not through a
        // std::stop_callback: with the Windows build's standard library (GCC 12 without futexes)
        // removing a callback that the stopping thread is still running can wait for ever.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!pressed() && !stop.stop_requested()) {
            auto until = std::chrono::steady_clock::now() + kStopCheckInterval;
            if (!endless_waits_) {
                // Cuts the last slice to the deadline, so a 25 ms timeout waits about 10, 10 and 5
                // ms.
                if (until >= deadline) until = deadline;
                if (std::chrono::steady_clock::now() >= deadline) break;
            }
            changed_.wait_until(lock, until);
        }
        --waiting_;
    }
    const bool woke = pressed();
    // Marks all presses so far as reported, so several presses during one wait give a single true.
    presses_reported_ = presses_;
    return woke;
}

}  // namespace nelta
