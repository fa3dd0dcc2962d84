#include "core/chord.h"

#include <bit>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/hotkeys.h"

namespace nelta {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(8);
// How long the poller sleeps on key presses while nothing is held before it samples anyway; a
// stop request ends the sleep sooner.
constexpr auto kIdleWait = std::chrono::seconds(1);
constexpr auto kAliveInterval = std::chrono::seconds(600);

int members(ModifierSet set) { return std::popcount(static_cast<unsigned>(set)); }

const char* yes_no(bool value) { return value ? "true" : "false"; }

}  // namespace

std::vector<KeyEvent> KeyPoller::next(const KeySnapshot& now) {
    std::vector<KeyEvent> events;
    const uint8_t before = modifiers_;
    for (unsigned m = 0; m < 4; ++m) {
        const bool was = before & (1u << m);
        const bool is = now.modifiers & (1u << m);
        if (is && !was) events.push_back({KeyEvent::Kind::ModifierDown, m});
        if (was && !is) events.push_back({KeyEvent::Kind::ModifierUp, m});
    }
    modifiers_ = now.modifiers;

    if (now.modifiers == 0) {
        others_ = KeySnapshot{};  // forgotten: all up
        return events;
    }
    // In the first round with a modifier down nothing is new: keys held before the chord began
    // are only remembered.
    if (before != 0) {
        for (auto [is, was] : {std::pair{now.left_button, others_.left_button},
                               std::pair{now.right_button, others_.right_button},
                               std::pair{now.middle_button, others_.middle_button}}) {
            if (is && !was) events.push_back({KeyEvent::Kind::MouseButtonDown, 0});
        }
        const auto fresh = now.other_keys & ~others_.other_keys;
        for (size_t i = 0; i < fresh.size(); ++i) {
            if (fresh[i]) events.push_back({KeyEvent::Kind::OtherKeyDown, 0});
        }
    }
    others_ = now;
    others_.modifiers = 0;
    return events;
}

void ChordDetector::log_event(const KeyEvent& event) {
    switch (event.kind) {
        case KeyEvent::Kind::ModifierDown:
            ++modifier_downs_;
            if (modifier_downs_ <= 10 || modifier_downs_ % 50 == 0) {
                actions_.log("modifier down #" + std::to_string(modifier_downs_) + ": " +
                             modifier_name(static_cast<Modifier>(event.payload)) +
                             " (other keys so far: " + std::to_string(other_keys_) + ")");
            }
            break;
        case KeyEvent::Kind::OtherKeyDown:
            ++other_keys_;
            if (other_keys_ == 1 || other_keys_ % 100 == 0) {
                actions_.log("key events flowing: " + std::to_string(other_keys_) +
                             " non-modifier keys, " + std::to_string(modifier_downs_) + " modifiers");
            }
            break;
        case KeyEvent::Kind::PollerStarted: actions_.log("key poller started"); break;
        case KeyEvent::Kind::PollerAlive:
            actions_.log("key poller alive: " + std::to_string(event.payload) + " polls");
            break;
        default: break;
    }
}

void ChordDetector::handle(const KeyEvent& event) {
    log_event(event);

    // The capture pipeline's own injected keys must not form chords.
    if (chords_->capturing.load()) {
        held_ = peak_ = 0;
        tainted_ = false;
        if (armed_) {
            armed_ = false;
            actions_.disarm();
        }
        return;
    }

    switch (event.kind) {
        case KeyEvent::Kind::OtherKeyDown:
        case KeyEvent::Kind::MouseButtonDown:
            if (held_ != 0) tainted_ = true;
            if (armed_) {
                armed_ = false;
                actions_.disarm();
            }
            break;
        case KeyEvent::Kind::ModifierDown: {
            held_ |= static_cast<ModifierSet>(1u << event.payload);
            if (members(held_) > members(peak_)) peak_ = held_;
            if (armed_ || tainted_ || chords_->suspended.load()) break;
            if (chords_->chord(HotkeyKind::Read) == held_) {
                actions_.arm();
                armed_ = true;
            }
            break;
        }
        case KeyEvent::Kind::ModifierUp:
            held_ &= static_cast<ModifierSet>(~(1u << event.payload));
            if (held_ == 0) release_chord();
            break;
        default: break;
    }
}

void ChordDetector::release_chord() {
    const bool read_match = chords_->chord(HotkeyKind::Read) == peak_;
    const bool snip_match = chords_->chord(HotkeyKind::Snip) == peak_;
    const bool suspended = chords_->suspended.load();
    const bool fire = !suspended && !tainted_ && (read_match || snip_match);
    if (members(peak_) > 1 || read_match || snip_match) {
        actions_.log("chord release: peak=" + modifier_set_text(peak_) +
                     " matches=" + yes_no(read_match || snip_match) + " snip=" + yes_no(snip_match) +
                     " tainted=" + yes_no(tainted_) + " suspended=" + yes_no(suspended) +
                     " -> fire=" + yes_no(fire));
    }
    peak_ = 0;
    tainted_ = false;
    const bool fires_read = fire && read_match && !snip_match;
    if (armed_ && !fires_read) actions_.disarm();
    if (fire) {
        if (snip_match) {
            actions_.snip();
        } else {
            actions_.read();
        }
    }
    armed_ = false;
}

ChordThreads::ChordThreads(KeyState& keys, std::shared_ptr<ChordState> chords, ChordActions actions) {
    detector_ = std::jthread([this, detector = ChordDetector(std::move(chords), std::move(actions))]() mutable {
        while (auto event = events_.pop()) detector.handle(*event);
    });
    // The poller paces itself on real time: it samples the real keyboard, and a scripted clock
    // would turn its sleep into a busy loop. A chord can only begin with a modifier going down,
    // and keys and buttons count only once one is held, so with none held it sleeps until a key
    // is pressed instead of sampling.
    poller_ = std::jthread([this, &keys](std::stop_token stop) {
        KeyPoller poller;
        // Listening starts before the first sample: a press between any sample and the wait
        // after it ends that wait at once.
        keys.wait_for_key_press(std::chrono::milliseconds(0), stop);
        events_.push({KeyEvent::Kind::PollerStarted, 0});
        while (!stop.stop_requested()) {
            ++polls_;
            const KeySnapshot now = keys.snapshot();
            for (const auto& event : poller.next(now)) events_.push(event);
            std::this_thread::sleep_for(kPollInterval);
            if (now.modifiers == 0) keys.wait_for_key_press(kIdleWait, stop);
        }
    });
    // Woken through its own flag, not a stop token: a std::stop_callback (which a stop-token
    // wait registers) can hang the Windows build, whose standard library's semaphores lose
    // wake-ups without futexes.
    ticker_ = std::jthread([this] {
        std::unique_lock lock(ticker_mutex_);
        while (!ticker_wake_.wait_for(lock, kAliveInterval, [this] { return ticker_stopping_; })) {
            events_.push({KeyEvent::Kind::PollerAlive, polls_.load()});
        }
    });
}

ChordThreads::~ChordThreads() {
    {
        std::lock_guard lock(ticker_mutex_);
        ticker_stopping_ = true;
    }
    ticker_wake_.notify_all();
    poller_.request_stop();
    if (ticker_.joinable()) ticker_.join();
    if (poller_.joinable()) poller_.join();
    events_.close();  // the detector drains what is queued, then ends
}

}  // namespace nelta
