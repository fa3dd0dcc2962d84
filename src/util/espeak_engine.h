// espeak-ng, the speech synthesiser, for the whole process. The library keeps its state in the
// process, is not thread-safe and may be started only once: so there is one engine, started on
// first use, and every call into the library holds the engine's lock. Both the local service's
// speech and the program's system voice speak through it.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nelta {

struct EspeakVoice {
    std::string name;        // "English (America)"
    std::string identifier;  // "gmw/en-US": unique, and selects exactly this voice
    // Its languages as espeak-ng names them ("en-us", "en"), with their priority (lower is
    // preferred), in the order the voice lists them: the first is the voice's own language.
    std::vector<std::pair<std::string, int>> languages;
    bool mbrola = false;        // needs the separate MBROLA synthesiser and its voice data
    bool data_present = false;  // its language file and its dictionary are installed
};

// A word the synthesiser reached: its first character (0-based, in Unicode scalar values of the
// text), its length in characters and where it starts in the speech. The positions are the
// library's own and need cleaning: repeats, zero lengths, a word reported inside another.
struct EspeakWordEvent {
    int position = 0;
    int length = 0;
    int audio_ms = 0;
};

struct EspeakSettings {
    std::string voice;           // a voice's name or identifier, or a language name ("en-us")
    std::string fallback_voice;  // tried when `voice` cannot be loaded; empty for none
    // Unset values take the library's defaults (175 words per minute, pitch 50, volume 100), so
    // one caller's settings never carry over to the next.
    std::optional<int> rate_wpm;  // clamped to 80..450
    std::optional<int> pitch;     // 0..100
    std::optional<int> volume;    // 0..200
};

enum class EspeakOutcome { Finished, Stopped, VoiceUnavailable, Failed };

class EspeakEngine {
public:
    // Takes one buffer of samples (mono, 16-bit, at sample_rate()) with the words that start in
    // it, as soon as it is synthesised; false stops the synthesis. Runs under the engine's lock.
    using ChunkSink = std::function<bool(std::span<const short> samples,
                                         std::span<const EspeakWordEvent> words)>;

    // The process's engine, started by the first call (which reads the voice list and checks
    // each voice's data); nullptr when espeak-ng cannot start (no data installed).
    static EspeakEngine* instance();

    int sample_rate() const { return sample_rate_; }
    // Every voice espeak-ng lists, as listed when the engine started.
    const std::vector<EspeakVoice>& voices() const { return voices_; }

    // Speaks UTF-8 text (plain text: no markup is interpreted) with the settings. Other callers
    // wait until it returns. Finished when the whole text was spoken, Stopped when the sink said
    // so, VoiceUnavailable when neither voice could be loaded (nothing was synthesised).
    EspeakOutcome synthesize(std::string_view text, const EspeakSettings& settings,
                             const ChunkSink& sink);

private:
    EspeakEngine() = default;

    int sample_rate_ = 0;
    std::vector<EspeakVoice> voices_;
    int default_rate_ = 175;
    int default_pitch_ = 50;
    int default_volume_ = 100;
};

}  // namespace nelta
