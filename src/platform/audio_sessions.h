// Other applications' playback streams, so they can be muted while a read plays and unmuted after.
#pragma once

#include <cstdint>
#include <vector>

#include "util/result.h"

namespace nelta {

struct AudioSession {
    uint64_t id = 0;          // valid until the stream ends (a sink input index)
    uint32_t process_id = 0;  // 0 for system sounds and streams that name no process
    bool muted = false;       // false when the state cannot be read

    bool operator==(const AudioSession&) const = default;
};

// Mutes act on one stream only: the sound server may remember a mute per application, and only
// what was muted may be unmuted, so nothing broader may be touched.
class AudioSessions {
public:
    virtual ~AudioSessions() = default;

    // The default output's playback sessions, listed afresh; fails with the reason (no service).
    virtual Result<std::vector<AudioSession>> sessions() = 0;
    // Mutes or unmutes one session; fails with the reason when it has ended or refuses.
    virtual Status set_mute(uint64_t session_id, bool muted) = 0;
};

}  // namespace nelta
