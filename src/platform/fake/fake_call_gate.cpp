/*
 * Counts callers into pass() and blocks them there while the gate is held. One condition variable
 * serves three kinds of waiter: blocked callers, wait_until_entered() and the destructor. That is
 * why changes wake all of them and each checks its own condition again.
 */
#include "platform/fake/fake_call_gate.h"

namespace nelta {

FakeCallGate::~FakeCallGate() {
    std::unique_lock lock(mutex_);
    held_ = false;
    changed_.notify_all();
    changed_.wait(lock, [&] { return waiting_ == 0; });
}

void FakeCallGate::hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
}

void FakeCallGate::release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
}

void FakeCallGate::pass() {
    std::unique_lock lock(mutex_);
    ++entered_;
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    --waiting_;
    // Sent with the mutex still held, so the destructor cannot finish and destroy changed_ during
    // this call.
    changed_.notify_all();
}

size_t FakeCallGate::entered() const {
    std::lock_guard lock(mutex_);
    return entered_;
}

size_t FakeCallGate::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

bool FakeCallGate::wait_until_entered(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return entered_ >= count; });
}

}  // namespace nelta
