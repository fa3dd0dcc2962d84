// Modifier-only chords: a poller that turns sampled key states into key events, a detector that
// recognises completed chords from those events, and the threads that run them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/chord_state.h"
#include "platform/key_state.h"
#include "util/blocking_queue.h"

namespace nelta {


struct KeyEvent {
    enum class Kind : uint8_t {
        ModifierDown = 0,
        ModifierUp = 1,
        OtherKeyDown = 2,
        MouseButtonDown = 3,
        PollerStarted = 4,
        PollerAlive = 8,
    };
    Kind kind;
    uint64_t payload = 0;  // the modifier's number, or the poll count for PollerAlive

    bool operator==(const KeyEvent&) const = default;
};

// Compares each sample with the previous one. Keys other than modifiers only count while a
// modifier was already down in the previous round, so keys held before a chord began never taint it.
class KeyPoller {
public:
    std::vector<KeyEvent> next(const KeySnapshot& now);

private:
    uint8_t modifiers_ = 0;
    KeySnapshot others_;  // non-modifier keys and buttons as of the previous round
};

// What the detector calls out to; the read session routes these to its own operations.
struct ChordActions {
    std::function<void()> arm;
    std::function<void()> disarm;
    std::function<void()> read;  // the read trigger, marked as from a chord
    std::function<void()> snip;
    std::function<void(const std::string&)> log;
};

// Recognises chords from key events. Owned by one thread; reads the shared chord state.
class ChordDetector {
public:
    ChordDetector(std::shared_ptr<ChordState> chords, ChordActions actions)
        : chords_(std::move(chords)), actions_(std::move(actions)) {}

    void handle(const KeyEvent& event);

private:
    void log_event(const KeyEvent& event);
    void release_chord();

    std::shared_ptr<ChordState> chords_;
    ChordActions actions_;
    ModifierSet held_ = 0;
    ModifierSet peak_ = 0;
    bool tainted_ = false;
    bool armed_ = false;
    uint64_t modifier_downs_ = 0;
    uint64_t other_keys_ = 0;
};

// The detector, the poller and the 600 s alive ticker, started in that order. The poller samples
// every 8 ms while a modifier is held and otherwise sleeps until a key is pressed (sampling once
// a second regardless); the alive line reports how many samples it took. They run until this
// object is destroyed (in the program: for the life of the process).
class ChordThreads {
public:
    ChordThreads(KeyState& keys, std::shared_ptr<ChordState> chords, ChordActions actions);
    ~ChordThreads();
    ChordThreads(const ChordThreads&) = delete;
    ChordThreads& operator=(const ChordThreads&) = delete;

private:
    BlockingQueue<KeyEvent> events_;
    std::atomic<uint64_t> polls_{0};
    std::mutex ticker_mutex_;
    std::condition_variable ticker_wake_;
    bool ticker_stopping_ = false;
    std::jthread detector_;
    std::jthread poller_;
    std::jthread ticker_;
};

}  // namespace nelta
