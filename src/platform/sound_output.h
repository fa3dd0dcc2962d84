// Sound played through the system's sound server: a stream of mono 16-bit samples at the
// synthesiser's rate, with the position actually heard so far (after the server's and the
// device's latency), so that what the views show can follow what the listener hears.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "util/result.h"

namespace nelta {

// One open stream. Used from one thread at a time; every call returns without waiting on
// playback (the server's answers take at most a round trip).
class SoundStream {
public:
    // Closes the stream; what has not been played is dropped.
    virtual ~SoundStream() = default;

    // How many samples write() takes now without waiting (the room in the server's buffer);
    // fails with the reason when the stream has broken.
    virtual Result<size_t> writable() = 0;
    // Queues samples after those written before; more than writable() fails, as does writing
    // after drain() or on a broken stream.
    virtual Status write(std::span<const int16_t> samples) = 0;
    // Nothing more is written: everything queued plays, even less than the stream collects before
    // it starts, and played() reaches the count written once the server has played it all (a
    // server's position may otherwise stop a few samples short). Fails when the stream has broken.
    virtual Status drain() = 0;
    // Stops playback where it is (true) or goes on from the same sample (false); nothing is
    // dropped. Fails with the reason when the server refuses or the stream has broken.
    virtual Status set_paused(bool paused) = 0;
    // Drops every queued sample not yet played, so playback stops at once; fails when the stream
    // has broken.
    virtual Status flush() = 0;
    // Samples heard so far, counted from the first one written; never more than were written and
    // never less than before. Fails with the reason when the stream has broken.
    virtual Result<uint64_t> played() = 0;
};

class SoundOutput {
public:
    virtual ~SoundOutput() = default;

    // Opens a stream at `sample_rate` samples per second; fails with the reason: no sound server,
    // a refusal, or "invalid sample rate" (not 1 to 384000).
    Result<std::unique_ptr<SoundStream>> open(int sample_rate);

private:
    virtual Result<std::unique_ptr<SoundStream>> open_checked(int sample_rate) = 0;
};

}  // namespace nelta
