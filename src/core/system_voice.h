// The system voice: speech from the local synthesiser (espeak-ng), played through the sound
// output, behind the views' speechSynthesis (Qt WebEngine has none of its own). Utterances are
// spoken one after another on the voice's own thread, the only one that calls the synthesiser;
// the commands only queue and signal, and return at once. Each utterance reports on its channel:
// "start", each word at the moment its first sound is heard, "pause" and "resume", and last
// exactly one "end" or "error".
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/sound_output.h"
#include "util/clock.h"
#include "util/espeak_engine.h"
#include "util/json.h"
#include "util/result.h"

namespace nelta {

class App;
class CommandRegistry;

struct SystemVoiceInfo {
    std::string name;       // "English (America)"
    std::string lang;       // BCP 47: "en-US"
    std::string voice_uri;  // the synthesiser's identifier ("gmw/en-US"), unique
    bool is_default = false;
    // The language names the synthesiser lists for it with their priority (lower is preferred).
    std::vector<std::pair<std::string, int>> languages;
};

// The voices the views may use: those with their data installed, MBROLA voices left out; exactly
// one is the default (the American English voice, else the first English one, else the first).
std::vector<SystemVoiceInfo> system_voices_from(const std::vector<EspeakVoice>& voices);

// A synthesiser language name as a BCP 47 tag: "en-us" -> "en-US", "cmn-latn-pinyin" ->
// "cmn-Latn-pinyin", "en-gb-x-gbclan" -> "en-GB-x-gbclan".
std::string language_tag(std::string_view language);

// The voice for an utterance, as an index into `voices`. A `voice` (a voiceURI, else a name)
// that names none picks the default. Without a voice, `lang` picks: the voice of exactly that
// tag, else one that speaks it, else one of its primary language, the default first wherever it
// qualifies; nullopt when none speaks it. Without either, the default.
std::optional<size_t> choose_system_voice(const std::vector<SystemVoiceInfo>& voices,
                                          const std::optional<std::string>& voice,
                                          const std::optional<std::string>& lang);

struct SpeakRequest {
    std::string text;
    std::optional<std::string> voice;  // a voiceURI or a name
    std::optional<std::string> lang;   // BCP 47
    double rate = 1;                   // 0.1 to 10; 1 is 175 words a minute
    double pitch = 1;                  // 0 to 2
    double volume = 1;                 // 0 to 1
};

// The longest text spoken, in UTF-16 code units (as a view's string counts them).
inline constexpr size_t kSystemVoiceTextLimit = 32767;

using VoiceMessages = std::function<void(const Json&)>;

class SystemVoice {
public:
    // The synthesiser starts on the voice's thread when it is first needed.
    SystemVoice(SoundOutput& output, Clock& clock, std::function<void(std::string_view)> log);
    // Quiet at once: the queued utterances are cancelled, the speaking one is stopped and its
    // sound dropped, and the thread is joined.
    ~SystemVoice();
    SystemVoice(const SystemVoice&) = delete;
    SystemVoice& operator=(const SystemVoice&) = delete;

    // The voices; the first call waits for the synthesiser to start. Fails when it cannot.
    Result<std::vector<SystemVoiceInfo>> voices();
    // Queues an utterance behind any other and answers its id. Its messages go to `messages`, on
    // the voice's thread (a "canceled" error may come on the thread that cancels).
    int64_t speak(SpeakRequest request, VoiceMessages messages);
    // Pause and resume act on the speaking utterance (or the one about to start), in the order
    // they are asked for; with nothing speaking or queued they do nothing.
    void pause();
    void resume();
    // Stops the speaking utterance ("interrupted") and drops the queued ones ("canceled").
    void cancel();

private:
    struct Pending {
        int64_t id = 0;
        SpeakRequest request;
        VoiceMessages messages;
        std::chrono::steady_clock::time_point asked_at;
        bool waited = false;  // something was speaking or queued when it was asked for
    };
    enum class Control { Pause, Resume, Cancel };
    enum class EngineState { NotStarted, Started, Failed };
    class Speech;

    void run();
    void start_engine();
    void speak_one(Pending& utterance);
    // The next control for the speaking utterance, if any: a cancel (or the end of the voice)
    // before any pause or resume.
    std::optional<Control> take_control();
    // Waits until a control arrives, or up to `limit` (on the clock) when given.
    void wait_for_control(std::optional<std::chrono::nanoseconds> limit);
    bool control_pending() const;  // with mutex_ held
    bool cancel_requested();

    SoundOutput& output_;
    Clock& clock_;
    std::function<void(std::string_view)> log_;

    std::mutex mutex_;
    std::condition_variable wake_;          // the voice's thread: work, controls, the end
    std::condition_variable engine_ready_;  // voices(): the synthesiser has started or failed
    std::deque<Pending> queue_;
    std::deque<Control> controls_;  // for the speaking utterance
    std::optional<int64_t> speaking_;
    bool cancel_speaking_ = false;
    bool stopping_ = false;
    bool engine_wanted_ = false;
    EngineState engine_state_ = EngineState::NotStarted;
    // Written once by the voice's thread before engine_state_ becomes Started.
    std::vector<SystemVoiceInfo> voices_;
    int sample_rate_ = 0;
    int64_t next_id_ = 1;
    std::thread thread_;  // last: starts once everything it uses exists
};

// Builds the App's system voice on its sound output and registers system_voices,
// system_voice_speak, system_voice_pause, system_voice_resume and system_voice_cancel. Speak
// queues at once and answers {"id"} after the utterance's last message ("end" or "error"): the
// views keep a call's channel only until the call answers.
void install_system_voice(App& app, CommandRegistry& registry);

}  // namespace nelta
