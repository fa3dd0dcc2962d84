// A sound server in memory. A stream keeps every sample written and plays them in step with the
// clock: while it is neither paused nor out of samples, passing time plays the samples it covers,
// so with a ManualClock playback moves exactly as far as the clock is advanced (and a thread that
// sleeps on the clock advances it). A stream takes at most `capacity` samples beyond those played,
// like a server's buffer. Everything is recorded, so tests can check what was heard and when.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/sound_output.h"
#include "util/clock.h"

namespace nelta {

class FakeSoundOutput : public SoundOutput {
public:
    struct StreamRecord {
        int sample_rate = 0;
        std::vector<int16_t> written;  // every sample written, dropped ones included
        uint64_t played = 0;           // heard so far
        uint64_t dropped = 0;          // flushed away, or left unplayed at close
        size_t flushes = 0;
        size_t pauses = 0;  // calls that paused a playing stream
        bool paused = false;
        bool drained = false;
        bool open = true;
        std::chrono::steady_clock::time_point opened_at;
        std::chrono::steady_clock::time_point closed_at;  // when closed
    };

    // Plays in real time until set_clock gives it another clock.
    FakeSoundOutput();
    explicit FakeSoundOutput(Clock& clock, size_t capacity = 4096);
    ~FakeSoundOutput() override;

    // The clock playback follows from now on.
    void set_clock(Clock& clock);

    // While set, open fails with this text (no sound server).
    void fail_open(std::optional<std::string> error);
    // While set, every call on an open stream fails with this text (the server went away).
    void break_streams(std::optional<std::string> error);

    // Every stream opened, in order, with its playback brought up to the clock's time.
    std::vector<StreamRecord> streams() const;
    size_t open_streams() const;

private:
    Result<std::unique_ptr<SoundStream>> open_checked(int sample_rate) override;

    struct State;
    class Stream;
    std::shared_ptr<State> state_;
};

}  // namespace nelta
