// Sound through the PulseAudio server (PipeWire's PulseAudio server as well), with libpulse's
// threaded main loop. One connection serves every stream: made when the first stream opens (so
// starting the program never waits on the server) and made again after the server went away.
// The position heard is the stream's time as the server reports it, interpolated between its
// reports, so it counts the server's buffer and the device's latency.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/sound_output.h"

namespace nelta {

class PulseConnection;

class PulseSoundOutput : public SoundOutput {
public:
    // `application_name` is how the server's mixer lists us.
    explicit PulseSoundOutput(std::string application_name = "Nelta");
    ~PulseSoundOutput() override;
    PulseSoundOutput(const PulseSoundOutput&) = delete;
    PulseSoundOutput& operator=(const PulseSoundOutput&) = delete;

private:
    Result<std::unique_ptr<SoundStream>> open_checked(int sample_rate) override;

    std::string application_name_;
    std::mutex mutex_;
    std::shared_ptr<PulseConnection> connection_;
};

}  // namespace nelta
