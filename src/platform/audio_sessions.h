// Other applications' playback streams, so they can be muted while a read plays and unmuted after.
#pragma once

#include <cstdint>
#include <vector>

#include "core/util/result.h"

namespace nelta {

struct AudioSession {
    uint64_t id = 0;          // valid until the stream ends (a sink input index)
    uint32_t process_id = 0;  // 0 for system sounds and streams that name no process
    bool muted = false;       // false when the state cannot be read

    bool operator==(const AudioSession&) const = default;
};

class AudioSessions {
public:
    virtual ~AudioSessions() = default;

    // Every playback session on the default output device, freshly listed; fails with the reason
    // when the sound service cannot be reached or enumerated.
    virtual Result<std::vector<AudioSession>> sessions() = 0;
    // Mutes or unmutes this one stream only (the sound server may remember a mute per
    // application, so nothing broader may be touched); fails when it has ended or refuses.
    virtual Status set_mute(uint64_t session_id, bool muted) = 0;
};

}  // namespace nelta
