/*
 * Simulates playback by arithmetic instead of a thread: samples move from queued to played only
 * when some call asks, for the clock time passed since that stream's last update. Opening a stream
 * adds a playback entry to a shared, mutex-guarded state and returns a handle that finds the entry
 * by index. Handle calls and the inspection of records meet in that state, so either side sees the
 * other's effects. Entries stay after their handle is destroyed, which keeps closed streams
 * inspectable.
 */
#include "platform/fake/fake_sound_output.h"

#include <algorithm>
#include <mutex>

namespace nelta {

struct FakeSoundOutput::State {
    struct Playback {
        StreamRecord record;
        // Equals played plus dropped at all times, so the samples from here to the end of
        // `written` are the ones still queued.
        size_t next = 0;  // index in `written` of the next sample to play
        std::chrono::steady_clock::time_point updated;
        uint64_t carry = 0;  // nanoseconds × rate not yet worth a whole sample
    };

    SystemClock real_time;
    // Points to the caller's clock, which is not owned and must outlive its use here, or to
    // real_time when none was given.
    Clock* clock;
    size_t capacity;
    mutable std::mutex mutex;
    std::vector<Playback> streams;
    std::optional<std::string> open_error;
    std::optional<std::string> stream_error;

    State(Clock* c, size_t cap) : clock(c ? c : &real_time), capacity(cap) {}

    // Plays what the time since the last update covers. Time while paused, closed or empty plays
    // nothing and is not owed later: an underrun is silence, as on a real server.
    void update(Playback& p) {
        // Call with the mutex held, and before changing anything that affects playback, since the
        // elapsed time is judged by the state found now. A clock that went back counts as no time
        // passed.
        const auto now = clock->monotonic_now();
        const auto elapsed = std::max<int64_t>(0, (now - p.updated).count());
        p.updated = now;
        if (!p.record.open || p.record.paused) return;
        // The remainder is carried so that frequent updates lose nothing. At 44100 Hz, 1 ms gives
        // 44 samples and a carry of 100,000,000; ten such steps play 441 samples, not 440.
        const uint64_t budget =
            p.carry + static_cast<uint64_t>(elapsed) * static_cast<uint64_t>(p.record.sample_rate);
        const uint64_t samples = budget / 1'000'000'000u;
        const uint64_t queued = p.record.written.size() - p.next;
        // With 100 samples queued and time for 150, 100 are played, and the other 50 and the carry
        // are forgotten.
        if (samples >= queued) {
            p.next = p.record.written.size();
            p.record.played += queued;
            p.carry = 0;
        } else {
            p.next += samples;
            p.record.played += samples;
            p.carry = budget % 1'000'000'000u;
        }
    }
};

// Shares ownership of the state, so a stream may outlive the FakeSoundOutput that opened it.
class FakeSoundOutput::Stream : public SoundStream {
public:
    Stream(std::shared_ptr<State> state, size_t index) : state_(std::move(state)), index_(index) {}

    ~Stream() override {
        std::lock_guard lock(state_->mutex);
        auto& p = playback();
        // Must come before `open` is cleared, because a closed stream plays nothing and its last
        // samples would count as dropped.
        state_->update(p);
        p.record.dropped += p.record.written.size() - p.next;
        p.next = p.record.written.size();
        p.record.open = false;
        p.record.closed_at = state_->clock->monotonic_now();
    }

    Result<size_t> writable() override {
        std::lock_guard lock(state_->mutex);
        if (state_->stream_error) return fail(*state_->stream_error);
        auto& p = playback();
        state_->update(p);
        // With a capacity of 4096, 1000 written and 300 played, 700 are queued and 3396 fit.
        // write() keeps the queue within capacity, so this cannot wrap below zero.
        return state_->capacity - (p.record.written.size() - p.next);
    }

    Status write(std::span<const int16_t> samples) override {
        std::lock_guard lock(state_->mutex);
        if (state_->stream_error) return fail(*state_->stream_error);
        auto& p = playback();
        state_->update(p);
        if (p.record.drained) return fail("the stream was drained");
        // A block is taken whole or not at all.
        if (samples.size() > state_->capacity - (p.record.written.size() - p.next)) {
            return fail("more samples than the stream has room for");
        }
        p.record.written.insert(p.record.written.end(), samples.begin(), samples.end());
        return {};
    }

    Status drain() override {
        std::lock_guard lock(state_->mutex);
        if (state_->stream_error) return fail(*state_->stream_error);
        // Only refuses later writes; what is queued goes on playing with the clock.
        playback().record.drained = true;
        return {};
    }

    Status set_paused(bool paused) override {
        std::lock_guard lock(state_->mutex);
        if (state_->stream_error) return fail(*state_->stream_error);
        auto& p = playback();
        // Settles the time so far under the old paused state before it changes.
        state_->update(p);
        if (paused && !p.record.paused) ++p.record.pauses;
        p.record.paused = paused;
        return {};
    }

    Status flush() override {
        std::lock_guard lock(state_->mutex);
        if (state_->stream_error) return fail(*state_->stream_error);
        auto& p = playback();
        state_->update(p);
        // With 1000 written and 400 played, 600 become dropped and `played` stays 400.
        p.record.dropped += p.record.written.size() - p.next;
        p.next = p.record.written.size();
        ++p.record.flushes;
        return {};
    }

    Result<uint64_t> played() override {
        std::lock_guard lock(state_->mutex);
        if (state_->stream_error) return fail(*state_->stream_error);
        auto& p = playback();
        state_->update(p);
        return p.record.played;
    }

private:
    // Use the reference only under the lock: opening another stream can move the entries, which is
    // also why an index is kept.
    State::Playback& playback() { return state_->streams[index_]; }

    std::shared_ptr<State> state_;
    size_t index_;
};

FakeSoundOutput::FakeSoundOutput() : state_(std::make_shared<State>(nullptr, 4096)) {}

FakeSoundOutput::FakeSoundOutput(Clock& clock, size_t capacity)
    : state_(std::make_shared<State>(&clock, capacity)) {}

void FakeSoundOutput::set_clock(Clock& clock) {
    std::lock_guard lock(state_->mutex);
    // Streams already open go on from now on the new clock.
    for (auto& p : state_->streams) {
        // Time up to now is settled on the old clock, then the start point is taken from the new
        // one, since the readings of two clocks cannot be subtracted. The pointer is switched last
        // because update() reads it.
        state_->update(p);
        p.updated = clock.monotonic_now();
    }
    state_->clock = &clock;
}

FakeSoundOutput::~FakeSoundOutput() = default;

void FakeSoundOutput::fail_open(std::optional<std::string> error) {
    std::lock_guard lock(state_->mutex);
    state_->open_error = std::move(error);
}

void FakeSoundOutput::break_streams(std::optional<std::string> error) {
    std::lock_guard lock(state_->mutex);
    state_->stream_error = std::move(error);
}

std::vector<FakeSoundOutput::StreamRecord> FakeSoundOutput::streams() const {
    std::lock_guard lock(state_->mutex);
    std::vector<StreamRecord> out;
    for (auto& p : state_->streams) {
        state_->update(p);
        out.push_back(p.record);
    }
    return out;
}

size_t FakeSoundOutput::open_streams() const {
    std::lock_guard lock(state_->mutex);
    return static_cast<size_t>(std::count_if(state_->streams.begin(), state_->streams.end(),
                                             [](const auto& p) { return p.record.open; }));
}

Result<std::unique_ptr<SoundStream>> FakeSoundOutput::open_checked(int sample_rate) {
    std::lock_guard lock(state_->mutex);
    if (state_->open_error) return fail(*state_->open_error);
    State::Playback p;
    p.record.sample_rate = sample_rate;
    p.record.opened_at = state_->clock->monotonic_now();
    p.updated = p.record.opened_at;
    state_->streams.push_back(std::move(p));
    // The entry just added is the last one, and the lock held since push_back keeps another open
    // from changing that.
    return std::unique_ptr<SoundStream>(
        std::make_unique<Stream>(state_, state_->streams.size() - 1));
}

}  // namespace nelta
