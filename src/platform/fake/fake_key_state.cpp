#include "platform/fake/fake_key_state.h"

namespace nelta {

void FakeKeyState::push(KeySnapshot snapshot) {
    std::lock_guard lock(mutex_);
    queue_.push_back(snapshot);
}

void FakeKeyState::push_all(std::initializer_list<KeySnapshot> snapshots) {
    std::lock_guard lock(mutex_);
    queue_.insert(queue_.end(), snapshots.begin(), snapshots.end());
}

void FakeKeyState::set_resting(KeySnapshot snapshot) {
    std::lock_guard lock(mutex_);
    resting_ = snapshot;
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
    return drained_.wait_for(lock, timeout, [&] { return queue_.empty(); });
}

KeySnapshot FakeKeyState::snapshot() {
    std::lock_guard lock(mutex_);
    ++samples_;
    if (queue_.empty()) return resting_;
    KeySnapshot next = queue_.front();
    queue_.pop_front();
    if (queue_.empty()) drained_.notify_all();
    return next;
}

uint8_t FakeKeyState::physical_modifiers() {
    std::lock_guard lock(mutex_);
    return physical_;
}

}  // namespace nelta
