// A keyboard that plays back a script of snapshots, one per sample, then rests in a fixed state.
// A poller thread can run against it; the test waits until the script has been consumed. What the
// user's own keyboard holds is scripted apart (none unless set), since injected releases change
// the snapshots the system reports but not the user's fingers. Scripting a press (a state holding
// something the state scripted just before it did not) ends a wait for a key press, as the real
// key goes down; a release does not, as on the X server.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/key_state.h"

namespace nelta {

class FakeKeyState : public KeyState {
public:
    // Builds a snapshot: FakeKeyState::keys().ctrl().alt().key(38).
    class Keys {
    public:
        Keys& ctrl() { return modifier(Modifier::Ctrl); }
        Keys& alt() { return modifier(Modifier::Alt); }
        Keys& shift() { return modifier(Modifier::Shift); }
        Keys& super() { return modifier(Modifier::Super); }
        Keys& key(uint8_t code) {
            snapshot_.other_keys.set(code);
            return *this;
        }
        Keys& left_button() { return set(snapshot_.left_button); }
        Keys& right_button() { return set(snapshot_.right_button); }
        Keys& middle_button() { return set(snapshot_.middle_button); }
        operator KeySnapshot() const { return snapshot_; }

    private:
        Keys& modifier(Modifier m) {
            snapshot_.modifiers |= static_cast<uint8_t>(1u << static_cast<unsigned>(m));
            return *this;
        }
        Keys& set(bool& button) {
            button = true;
            return *this;
        }
        KeySnapshot snapshot_;
    };
    static Keys keys() { return {}; }

    // Queues snapshots; each sample answers the next one, in order.
    void push(KeySnapshot snapshot);
    // All at once, so a poller never samples the resting state between two of them.
    void push_all(const std::vector<KeySnapshot>& snapshots);
    // What samples answer once the queue is empty (all up unless set).
    void set_resting(KeySnapshot snapshot);
    // What physical_modifiers() answers: the modifiers of `held` (none unless set).
    void set_physical(KeySnapshot held);
    // Samples taken so far, and snapshots still queued.
    size_t samples() const;
    size_t queued() const;
    // True once every queued snapshot has been answered; false when timeout passes first.
    bool wait_until_drained(std::chrono::milliseconds timeout) const;
    // Waits for a key press end only on a press or a stop request, as if the clock stood still (a
    // zero timeout still returns at once): a caller that needs a timeout to see a change never
    // sees it.
    void set_endless_waits(bool endless);
    // True once a thread is blocked in wait_for_key_press() with no press to report; false when
    // timeout passes first.
    bool wait_until_waiting(std::chrono::milliseconds timeout) const;

    KeySnapshot snapshot() override;
    uint8_t physical_modifiers() override;
    bool wait_for_key_press(std::chrono::milliseconds timeout, std::stop_token stop) override;

private:
    // How often a wait for a key press looks whether it was asked to stop.
    static constexpr std::chrono::milliseconds kStopCheckInterval{10};

    // Counts a press when `next` holds anything the state scripted before it did not.
    void script(const KeySnapshot& next);

    mutable std::mutex mutex_;
    // Any change: a sample taken, a state scripted, a waiter blocking.
    mutable std::condition_variable changed_;
    std::deque<KeySnapshot> queue_;
    KeySnapshot resting_;
    KeySnapshot last_scripted_;
    uint8_t physical_ = 0;
    size_t samples_ = 0;
    uint64_t presses_ = 0;
    uint64_t presses_reported_ = 0;
    bool endless_waits_ = false;
    size_t waiting_ = 0;  // threads blocked in wait_for_key_press()
};

}  // namespace nelta
