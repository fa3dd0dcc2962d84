#include "util/espeak_engine.h"

#include <espeak-ng/speak_lib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace nelta {
namespace {

// The library's one lock: it guards every call into espeak-ng, whoever makes it.
std::mutex& library_mutex() {
    static std::mutex mutex;
    return mutex;
}

// What one espeak_Synth call hands to its callback (the library passes it back as user data).
struct SynthCall {
    const EspeakEngine::ChunkSink* sink = nullptr;
    std::vector<EspeakWordEvent> words;  // reused for each buffer
    bool stopped = false;
};

int synth_callback(short* wav, int count, espeak_EVENT* events) {
    auto* call = static_cast<SynthCall*>(events ? events->user_data : nullptr);
    if (!call || call->stopped) return 1;
    call->words.clear();
    for (auto* e = events; e->type != espeakEVENT_LIST_TERMINATED; ++e) {
        if (e->type == espeakEVENT_WORD) {
            call->words.push_back({e->text_position - 1, e->length, e->audio_position});
        }
    }
    const std::span<const short> samples =
        wav && count > 0 ? std::span<const short>(wav, static_cast<size_t>(count))
                         : std::span<const short>();
    if (samples.empty() && call->words.empty()) return 0;
    if (!(*call->sink)(samples, call->words)) {
        call->stopped = true;
        return 1;
    }
    return 0;
}

// The dictionary a voice file names ("dictionary no"), else its first language's primary subtag:
// how espeak-ng picks it when it loads the voice.
std::optional<std::string> dictionary_of(const std::filesystem::path& voice_file) {
    std::ifstream in(voice_file);
    if (!in) return std::nullopt;
    std::string line;
    std::string first_language;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string keyword, value;
        words >> keyword >> value;
        if (keyword == "dictionary" && !value.empty()) return value;
        if (keyword == "language" && first_language.empty()) first_language = value;
    }
    if (first_language.empty()) return std::nullopt;
    return first_language.substr(0, first_language.find('-'));
}

bool voice_data_present(const std::filesystem::path& data_dir, const std::string& identifier) {
    const auto dictionary = dictionary_of(data_dir / "lang" / identifier);
    if (!dictionary) return false;
    std::error_code error;
    return std::filesystem::is_regular_file(data_dir / (*dictionary + "_dict"), error);
}

}  // namespace

EspeakEngine* EspeakEngine::instance() {
    static EspeakEngine* engine = []() -> EspeakEngine* {
        std::lock_guard lock(library_mutex());
        // Synchronous output: the samples come to our callback and are played by the caller.
        // DONT_EXIT: a failure to start answers an error instead of ending the process.
        const int rate =
            espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, espeakINITIALIZE_DONT_EXIT);
        if (rate <= 0) return nullptr;
        static EspeakEngine instance;
        instance.sample_rate_ = rate;
        instance.default_rate_ = espeak_GetParameter(espeakRATE, 0);
        instance.default_pitch_ = espeak_GetParameter(espeakPITCH, 0);
        instance.default_volume_ = espeak_GetParameter(espeakVOLUME, 0);
        espeak_SetSynthCallback(synth_callback);

        const char* data_path = nullptr;
        espeak_Info(&data_path);
        const std::filesystem::path data_dir = data_path ? data_path : "";
        const espeak_VOICE** listed = espeak_ListVoices(nullptr);
        for (int i = 0; listed && listed[i]; ++i) {
            EspeakVoice voice;
            voice.name = listed[i]->name ? listed[i]->name : "";
            voice.identifier = listed[i]->identifier ? listed[i]->identifier : "";
            // A list of (priority byte, NUL-terminated name), ended by a zero priority byte.
            for (const char* entry = listed[i]->languages; entry && *entry;) {
                const std::string name(entry + 1);
                voice.languages.emplace_back(name, static_cast<unsigned char>(*entry));
                entry += 1 + name.size() + 1;
            }
            voice.mbrola = voice.identifier.rfind("mb/", 0) == 0;
            voice.data_present = !voice.mbrola && voice_data_present(data_dir, voice.identifier);
            instance.voices_.push_back(std::move(voice));
        }
        return &instance;
    }();
    return engine;
}

EspeakOutcome EspeakEngine::synthesize(std::string_view text, const EspeakSettings& settings,
                                       const ChunkSink& sink) {
    std::lock_guard lock(library_mutex());
    if (espeak_SetVoiceByName(settings.voice.c_str()) != EE_OK &&
        (settings.fallback_voice.empty() ||
         espeak_SetVoiceByName(settings.fallback_voice.c_str()) != EE_OK)) {
        return EspeakOutcome::VoiceUnavailable;
    }
    espeak_SetParameter(espeakRATE,
                        std::clamp(settings.rate_wpm.value_or(default_rate_), espeakRATE_MINIMUM,
                                   espeakRATE_MAXIMUM),
                        0);
    espeak_SetParameter(espeakPITCH, std::clamp(settings.pitch.value_or(default_pitch_), 0, 100),
                        0);
    espeak_SetParameter(espeakVOLUME, std::clamp(settings.volume.value_or(default_volume_), 0, 200),
                        0);

    SynthCall call;
    call.sink = &sink;
    // The library reads up to the terminating NUL, which the view does not guarantee.
    const std::string terminated(text);
    const espeak_ERROR status = espeak_Synth(terminated.c_str(), terminated.size() + 1, 0,
                                             POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, &call);
    if (call.stopped) return EspeakOutcome::Stopped;
    return status == EE_OK ? EspeakOutcome::Finished : EspeakOutcome::Failed;
}

}  // namespace nelta
