// Lets a test stop calls inside a fake, as an application that does not answer would stop a real
// accessibility call, and see that they arrived. Used by the selection and format fakes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace nelta {

class FakeCallGate {
public:
    FakeCallGate() = default;
    FakeCallGate(const FakeCallGate&) = delete;
    FakeCallGate& operator=(const FakeCallGate&) = delete;
    // Lets waiting calls go and waits until they have left, so a worker thread still stuck in the
    // gate cannot outlive the fake it is calling.
    ~FakeCallGate();

    // Calls that arrive from now on wait in pass() until release().
    void hold();
    // Lets waiting and later calls through.
    void release();
    // Counts the call, then waits while the gate is held.
    void pass();

    size_t entered() const;  // calls that reached the gate, waiting or not
    size_t waiting() const;  // calls waiting in it now
    // True once `count` calls have reached the gate; false when timeout passes first.
    bool wait_until_entered(size_t count, std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool held_ = false;
    size_t entered_ = 0;
    size_t waiting_ = 0;
};

}  // namespace nelta
