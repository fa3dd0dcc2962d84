// Other applications' playback through the Core Audio session manager of the default output
// (multimedia role). A session's id is a number this object gives to the session's instance
// identifier the first time it sees it, so it stays the same across listings.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "platform/audio_sessions.h"

namespace nelta {

class CoreAudioSessions : public AudioSessions {
public:
    Result<std::vector<AudioSession>> sessions() override;
    Status set_mute(uint64_t session_id, bool muted) override;

private:
    uint64_t id_for(const std::wstring& instance);

    std::mutex mutex_;
    std::map<std::wstring, uint64_t> ids_;
    uint64_t next_id_ = 1;
};

}  // namespace nelta
