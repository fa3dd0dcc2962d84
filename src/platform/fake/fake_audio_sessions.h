// Playback sessions held in memory: set_mute changes what the next listing shows, and every mute
// call is recorded, so ducking can be checked by state (who is muted) and by action
// (what was asked).
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/audio_sessions.h"

namespace nelta {

class FakeAudioSessions : public AudioSessions {
public:
    struct MuteCall {
        uint64_t session_id = 0;
        bool muted = false;
        bool succeeded = false;
        bool operator==(const MuteCall&) const = default;
    };

    void set_sessions(std::vector<AudioSession> sessions);
    // An application starts or stops playing during a read.
    void add_session(AudioSession session);
    void remove_session(uint64_t session_id);
    // While set, listing fails with this text (no sound service).
    void fail_listing(std::optional<std::string> error);
    // set_mute on this session fails and leaves it as it is.
    void refuse_mute(uint64_t session_id);

    std::optional<AudioSession> session(uint64_t session_id) const;
    std::vector<MuteCall> mute_calls() const;  // every call, refused ones included
    size_t listings() const;

    Result<std::vector<AudioSession>> sessions() override;
    Status set_mute(uint64_t session_id, bool muted) override;

private:
    mutable std::mutex mutex_;
    std::vector<AudioSession> sessions_;
    std::optional<std::string> listing_error_;
    std::set<uint64_t> refusing_;
    std::vector<MuteCall> mute_calls_;
    size_t listings_ = 0;
};

}  // namespace nelta
