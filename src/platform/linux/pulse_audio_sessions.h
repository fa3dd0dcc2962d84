// Other applications' playback streams on the PulseAudio server (PipeWire's PulseAudio server as
// well), through libpulse's threaded main loop. One connection serves every call: made on first
// use and made again after the server went away. Every request waits a couple of seconds at most,
// so a server that is gone or stuck makes a call fail with the reason, never hang.
//
// The server's stream-restore module files a mute made through its protocol as the user's choice
// for the stream's application, and starts the application's next stream (a new process, or the
// same after a server restart) muted. Ours lasts only while a read plays, so while we hold a
// stream muted, the mute filed for its application is kept at what it was before: the module files
// our change some time after acknowledging it, and again on any later change of the stream, so we
// follow its changes and write that mute back each time. Nothing else in the entry is touched.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/audio_sessions.h"

namespace nelta {

class PulseAudioSessions : public AudioSessions {
public:
    // `application_name` is how the server lists us; `server` is an address as PULSE_SERVER takes
    // it, empty for the usual server.
    explicit PulseAudioSessions(std::string application_name = "Nelta", std::string server = {});
    ~PulseAudioSessions() override;
    PulseAudioSessions(const PulseAudioSessions&) = delete;
    PulseAudioSessions& operator=(const PulseAudioSessions&) = delete;

    Result<std::vector<AudioSession>> sessions() override;
    Status set_mute(uint64_t session_id, bool muted) override;

private:
    class Connection;

    // The live connection, made again when there is none or it failed; with `mutex_` held.
    Result<Connection*> connection();

    std::string application_name_;
    std::string server_;
    std::mutex mutex_;
    std::unique_ptr<Connection> connection_;
};

}  // namespace nelta
