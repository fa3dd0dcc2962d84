#include "server/speech.h"

#include <lame/lame.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>

#include "util/encoding.h"
#include "util/espeak_engine.h"
#include "util/unicode.h"

namespace nelta::server {
namespace {

// The voices by the language names they answer to ("en-us" -> "en-us", "de" -> "de"), and every
// name a voice id may give: read once from the process's synthesiser.
struct VoiceIndex {
    int sample_rate = 0;
    std::map<std::string, std::string> voice_by_language;
    std::set<std::string> voice_names;
};

const VoiceIndex* start_engine() {
    static const VoiceIndex* index = []() -> const VoiceIndex* {
        const EspeakEngine* engine = EspeakEngine::instance();
        if (!engine) return nullptr;
        static VoiceIndex instance;
        instance.sample_rate = engine->sample_rate();
        for (const auto& voice : engine->voices()) {
            for (const auto& [name, priority] : voice.languages) {
                instance.voice_names.insert(name);
                instance.voice_by_language.emplace(name, name);
            }
        }
        return &instance;
    }();
    return index;
}

std::string pick_voice(const VoiceIndex& engine, const std::string& language,
                       const std::string& voice_id) {
    if (voice_id.rfind("espeak:", 0) == 0) {
        const std::string name = voice_id.substr(7);
        if (engine.voice_names.count(name)) return name;
    }
    static const std::map<std::string, std::string> aliases = {
        {"en", "en-us"}, {"no", "nb"}, {"zh", "cmn"}, {"fil", "tl"}, {"iw", "he"},
        {"pt", "pt-br"}, {"fr", "fr-fr"}};
    std::string code = ascii_lower(language);
    if (auto alias = aliases.find(code); alias != aliases.end() &&
                                         engine.voice_by_language.count(alias->second)) {
        return alias->second;
    }
    if (auto exact = engine.voice_by_language.find(code); exact != engine.voice_by_language.end())
        return exact->second;
    if (!code.empty()) {
        auto prefix = engine.voice_by_language.lower_bound(code + "-");
        if (prefix != engine.voice_by_language.end() && prefix->first.rfind(code + "-", 0) == 0)
            return prefix->second;
    }
    return "en-us";
}

constexpr int kEncodeRate = 44100;

}  // namespace

// One MP3 stream, fed in parts: each part's frames come out as soon as the encoder has them, and
// only the end of the stream flushes what it still holds.
class Mp3Encoder {
public:
    static Result<std::unique_ptr<Mp3Encoder>> create(int sample_rate) {
        std::unique_ptr<lame_global_flags, LameCloser> gf(lame_init());
        if (!gf) return fail("The MP3 encoder could not start.");
        lame_set_in_samplerate(gf.get(), sample_rate);
        lame_set_out_samplerate(gf.get(), sample_rate);
        lame_set_num_channels(gf.get(), 1);
        lame_set_mode(gf.get(), MONO);
        lame_set_VBR(gf.get(), vbr_off);
        // MPEG-1 at 44.1 kHz: 64 kbps mono keeps the voice as clear as 48 did at 22.05 kHz.
        lame_set_brate(gf.get(), sample_rate > 24000 ? 64 : 48);
        lame_set_quality(gf.get(), 7);
        // No Xing/Info frame: pieces of one stream are appended and must play as one recording.
        lame_set_bWriteVbrTag(gf.get(), 0);
        if (lame_init_params(gf.get()) < 0) return fail("The MP3 encoder could not start.");
        return std::unique_ptr<Mp3Encoder>(new Mp3Encoder(std::move(gf), sample_rate));
    }

    int sample_rate() const { return sample_rate_; }

    // Where the speech starts in the decoded audio: the encoder's own delay plus the decoder's
    // 528 + 1 samples.
    int delay_samples() const { return lame_get_encoder_delay(gf_.get()) + 529; }

    Result<std::string> encode(std::span<const short> pcm, bool flush) {
        std::vector<unsigned char> out(pcm.size() * 5 / 4 + 7200 + 7200);
        int written = 0;
        if (!pcm.empty()) {
            // LAME reads but does not change its input; its interface predates const.
            short* samples = const_cast<short*>(pcm.data());
            written = lame_encode_buffer(gf_.get(), samples, samples, static_cast<int>(pcm.size()),
                                         out.data(), static_cast<int>(out.size()));
            if (written < 0) return fail("The MP3 encoder failed.");
        }
        if (flush) {
            const int flushed = lame_encode_flush(gf_.get(), out.data() + written,
                                                  static_cast<int>(out.size()) - written);
            if (flushed < 0) return fail("The MP3 encoder failed.");
            written += flushed;
        }
        return std::string(reinterpret_cast<const char*>(out.data()), written);
    }

private:
    struct LameCloser {
        void operator()(lame_global_flags* gf) const { lame_close(gf); }
    };
    Mp3Encoder(std::unique_ptr<lame_global_flags, LameCloser> gf, int sample_rate)
        : gf_(std::move(gf)), sample_rate_(sample_rate) {}

    std::unique_ptr<lame_global_flags, LameCloser> gf_;
    int sample_rate_;
};

namespace {

double round_ms(double seconds) { return std::round(seconds * 1000.0) / 1000.0; }

std::vector<std::string> split_characters(std::string_view text) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        len = std::min(len, text.size() - i);
        out.emplace_back(text.substr(i, len));
        i += len;
    }
    return out;
}

// Quieter than this (about -54 dBFS) is silence.
constexpr short kSilence = 64;
// Kept before the first sound so that its onset is not cut.
constexpr double kLeadIn = 0.005;

}  // namespace

double start_words_at_first_sound(std::vector<short>& pcm, std::vector<WordEvent>& words,
                                  int sample_rate, LeadingSilence leading) {
    const auto sound = std::find_if(pcm.begin(), pcm.end(),
                                    [](short v) { return v >= kSilence || v <= -kSilence; });
    if (sound == pcm.end()) return 0;
    const size_t lead_in = static_cast<size_t>(kLeadIn * sample_rate);
    const size_t first = static_cast<size_t>(sound - pcm.begin());
    const size_t start = first > lead_in ? first - lead_in : 0;
    double heard_from = static_cast<double>(start) / sample_rate;
    double cut = 0;
    if (leading == LeadingSilence::Trim) {
        pcm.erase(pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>(start));
        for (auto& w : words) w.time -= heard_from;
        cut = heard_from;
        heard_from = 0;
    }
    for (auto& w : words) w.time = std::max(w.time, heard_from);
    return cut;
}

std::vector<short> upsample_twice(std::span<const short> pcm, std::optional<short> after) {
    std::vector<short> out;
    out.reserve(pcm.size() * 2);
    for (size_t i = 0; i < pcm.size(); ++i) {
        out.push_back(pcm[i]);
        const int next = i + 1 < pcm.size() ? pcm[i + 1] : after.value_or(pcm[i]);
        out.push_back(static_cast<short>((pcm[i] + next) / 2));
    }
    return out;
}

Alignment align_characters(std::string_view text, std::vector<WordEvent> words, double speech_end,
                           double offset) {
    Alignment out;
    out.characters = split_characters(text);
    const int n = static_cast<int>(out.characters.size());
    out.starts.assign(n, 0);
    out.ends.assign(n, 0);
    speech_end = std::max(speech_end, 0.0);

    std::erase_if(words, [n](const WordEvent& w) {
        return w.length <= 0 || w.position < 0 || w.position >= n;
    });
    std::stable_sort(words.begin(), words.end(),
                     [](const WordEvent& a, const WordEvent& b) { return a.position < b.position; });
    words.erase(std::unique(words.begin(), words.end(),
                            [](const WordEvent& a, const WordEvent& b) {
                                return a.position == b.position;
                            }),
                words.end());
    double previous = 0;
    for (auto& w : words) {
        w.time = std::clamp(w.time, previous, speech_end);
        previous = w.time;
    }

    if (words.empty()) {
        for (int i = 0; i < n; ++i) {
            out.starts[i] = speech_end * i / n;
            out.ends[i] = speech_end * (i + 1) / n;
        }
    } else {
        std::vector<bool> covered(n, false);
        for (size_t k = 0; k < words.size(); ++k) {
            const int begin = words[k].position;
            int end = std::min(begin + words[k].length, n);
            if (k + 1 < words.size()) end = std::min(end, words[k + 1].position);
            const double t0 = words[k].time;
            const double t1 = k + 1 < words.size() ? words[k + 1].time : speech_end;
            const int count = end - begin;
            for (int j = 0; j < count; ++j) {
                out.starts[begin + j] = t0 + (t1 - t0) * j / count;
                out.ends[begin + j] = t0 + (t1 - t0) * (j + 1) / count;
                covered[begin + j] = true;
            }
        }
        // Characters between words (spaces, punctuation) take the next word's start.
        double next = speech_end;
        size_t k = words.size();
        for (int i = n - 1; i >= 0; --i) {
            while (k > 0 && words[k - 1].position > i) --k;
            if (covered[i]) continue;
            next = k < words.size() ? words[k].time : speech_end;
            out.starts[i] = out.ends[i] = next;
        }
    }
    for (int i = 0; i < n; ++i) {
        out.starts[i] = round_ms(out.starts[i] + offset);
        out.ends[i] = std::max(out.starts[i], round_ms(out.ends[i] + offset));
    }
    return out;
}

std::vector<std::string> sentence_groups(std::string_view text) {
    constexpr size_t kFirstMax = 100;  // bytes; about a second and a half of speech
    constexpr size_t kFirstMin = 40;
    constexpr size_t kGroupMax = 400;

    // Sentences with their trailing white space.
    std::vector<std::string_view> sentences;
    size_t start = 0;
    size_t i = 0;
    const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (i < text.size()) {
        const char c = text[i];
        bool ends = false;
        if (c == '.' || c == '!' || c == '?') {
            while (i < text.size() && (text[i] == '.' || text[i] == '!' || text[i] == '?')) ++i;
            while (i < text.size() && std::strchr("\"')]}", text[i]) && text[i] != '\0') ++i;
            ends = i == text.size() || is_space(text[i]);
        } else if (c == '\n') {
            ends = true;
        } else {
            ++i;
        }
        if (ends) {
            while (i < text.size() && is_space(text[i])) ++i;
            sentences.push_back(text.substr(start, i - start));
            start = i;
        }
    }
    if (start < text.size()) sentences.push_back(text.substr(start));
    if (sentences.empty()) return {};

    std::vector<std::string> groups;
    std::string_view first = sentences.front();
    std::string rest_of_first;
    if (first.size() > kFirstMax) {
        // Cut after the last clause mark (else the last space) in the allowed range.
        size_t cut = std::string_view::npos;
        for (size_t p = kFirstMin; p < kFirstMax && p + 1 < first.size(); ++p) {
            if (std::strchr(",;:", first[p]) && first[p + 1] == ' ') cut = p + 2;
        }
        if (cut == std::string_view::npos) {
            for (size_t p = kFirstMin; p < kFirstMax && p < first.size(); ++p)
                if (first[p] == ' ') cut = p + 1;
        }
        if (cut != std::string_view::npos && cut < first.size()) {
            rest_of_first = std::string(first.substr(cut));
            first = first.substr(0, cut);
        }
    }
    groups.emplace_back(first);

    std::vector<std::string> remaining;
    if (!rest_of_first.empty()) remaining.push_back(rest_of_first);
    for (size_t s = 1; s < sentences.size(); ++s) remaining.emplace_back(sentences[s]);

    std::string current;
    for (auto& sentence : remaining) {
        if (!current.empty() && current.size() + sentence.size() > kGroupMax) {
            groups.push_back(std::move(current));
            current.clear();
        }
        current += sentence;
    }
    if (!current.empty()) groups.push_back(std::move(current));
    return groups;
}

namespace {

// How much of the first words must have sounded before they go out on their own: enough for the
// player to start and keep playing while the rest of the group is encoded and sent.
constexpr double kEarlySound = 0.25;

size_t byte_offset_of_scalar(std::string_view text, int scalar) {
    size_t at = 0;
    for (int i = 0; i < scalar && at < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        at += c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    }
    return std::min(at, text.size());
}

bool sounds(short v) { return v >= kSilence || v <= -kSilence; }

// The word at which the group's first words may be sent on their own: the first word (after the
// first) that starts at least kEarlySound after the first sound, within the PCM so far; none yet
// otherwise.
std::optional<size_t> early_cut(const std::vector<short>& pcm, const std::vector<WordEvent>& words,
                                int sample_rate) {
    const auto sound = std::find_if(pcm.begin(), pcm.end(), sounds);
    if (sound == pcm.end()) return std::nullopt;
    const double first_sound = static_cast<double>(sound - pcm.begin()) / sample_rate;
    const double synthesised = static_cast<double>(pcm.size()) / sample_rate;
    for (size_t k = 1; k < words.size(); ++k) {
        if (words[k].time > synthesised) break;
        if (words[k].position <= words[k - 1].position) return std::nullopt;
        if (words[k].time >= first_sound + kEarlySound) return k;
    }
    return std::nullopt;
}

}  // namespace

// A stretch of one group's audio: its PCM at the synthesiser's rate, its words (times in seconds
// of the group's audio, positions in scalars of the piece's text), where it ends, and the sample
// that follows it.
struct SpeechStream::Part {
    std::span<const short> pcm;
    std::vector<WordEvent> words;
    double end = 0;
    std::optional<short> after;
    int sample_rate = 0;
};

SpeechStream::SpeechStream(std::string voice, std::unique_ptr<Mp3Encoder> encoder)
    : voice_(std::move(voice)), encoder_(std::move(encoder)) {}
SpeechStream::SpeechStream(SpeechStream&&) noexcept = default;
SpeechStream& SpeechStream::operator=(SpeechStream&&) noexcept = default;
SpeechStream::~SpeechStream() = default;

Result<Json> SpeechStream::piece(std::string_view text, const Part& part, bool flush) {
    // Doubled to 44.1 kHz where the synthesiser speaks at 22.05 kHz: the codec's delay is a
    // number of samples, so it costs half the time at twice the rate.
    std::vector<short> doubled;
    std::span<const short> pcm = part.pcm;
    if (part.sample_rate * 2 == encoder_->sample_rate()) {
        doubled = upsample_twice(part.pcm, part.after);
        pcm = doubled;
    }
    auto mp3 = encoder_->encode(pcm, flush);
    if (!mp3) return fail(mp3.error());
    const double rate = encoder_->sample_rate();
    // The group's times are seconds of its own audio; in the recording it starts after the
    // groups before it and the codec's delay.
    const double group_start = (samples_before_group_ + encoder_->delay_samples()) / rate;
    const Alignment alignment = align_characters(text, part.words, part.end, group_start);
    return Json{{"audio_base64", base64_encode(*mp3)},
                {"alignment",
                 {{"characters", alignment.characters},
                  {"character_start_times_seconds", alignment.starts},
                  {"character_end_times_seconds", alignment.ends}}}};
}

Result<SpeechStream::Delivery> SpeechStream::speak(std::string_view group, LeadingSilence leading,
                                                   bool last, bool early, const PieceSink& send) {
    const VoiceIndex* engine = start_engine();
    if (!engine) return fail("The speech engine could not start.");
    const int rate = engine->sample_rate;
    const std::string text(group);
    std::vector<short> pcm;
    std::vector<WordEvent> words;
    // The first words, when they went out on their own: the word the rest starts with, and the
    // samples before it (after the leading silence cut).
    std::optional<WordEvent> rest_from;
    size_t head_samples = 0;
    size_t trimmed_samples = 0;
    std::string failure;
    bool listener_left = false;

    // Cuts the first words off the synthesis so far and sends them. Called under the engine's
    // lock; the write is one small line on a connection that has sent nothing yet, which the
    // socket's buffer takes without waiting for the listener.
    const auto send_first_words = [&](size_t cut) {
        std::vector<short> head(pcm.begin(), pcm.end());
        std::vector<WordEvent> head_words(words.begin(), words.begin() + cut);
        WordEvent next = words[cut];
        const double trimmed = start_words_at_first_sound(head, head_words, rate, leading);
        next.time -= trimmed;
        const auto samples = static_cast<size_t>(std::lround(next.time * rate));
        if (samples == 0 || samples >= head.size()) return true;
        Part part{std::span<const short>(head).first(samples), std::move(head_words), next.time,
                  head[samples], rate};
        auto first = piece(std::string_view(text).substr(0, byte_offset_of_scalar(text, next.position)),
                           part, false);
        if (!first) {
            failure = first.error();
            return false;
        }
        rest_from = next;
        head_samples = samples;
        trimmed_samples = static_cast<size_t>(std::lround(trimmed * rate));
        if (!send(std::move(first).value())) {
            listener_left = true;
            return false;
        }
        return true;
    };

    EspeakSettings settings;
    settings.voice = voice_;
    settings.fallback_voice = "en-us";
    const EspeakOutcome outcome = EspeakEngine::instance()->synthesize(
        text, settings,
        [&](std::span<const short> samples, std::span<const EspeakWordEvent> events) {
            pcm.insert(pcm.end(), samples.begin(), samples.end());
            for (const auto& e : events) words.push_back({e.position, e.length, e.audio_ms / 1000.0});
            if (!early || rest_from) return true;
            const auto cut = early_cut(pcm, words, rate);
            return !cut || send_first_words(*cut);
        });
    if (listener_left) return Delivery::ListenerLeft;
    if (!failure.empty()) return fail(failure);
    if (outcome != EspeakOutcome::Finished) return fail("The voice could not speak this text.");

    Part part;
    part.sample_rate = rate;
    std::string_view rest_text = text;
    size_t group_samples = 0;
    if (rest_from) {
        // The same cut of the leading silence as the first words had; the rest goes on from the
        // start of the word they stopped before.
        const size_t cut = std::min(pcm.size(), trimmed_samples + head_samples);
        part.pcm = std::span<const short>(pcm).subspan(cut);
        std::erase_if(words, [&](const WordEvent& w) { return w.position < rest_from->position; });
        for (auto& w : words) {
            w.time -= static_cast<double>(trimmed_samples) / rate;
            w.position -= rest_from->position;
        }
        rest_text = std::string_view(text).substr(byte_offset_of_scalar(text, rest_from->position));
        part.end = static_cast<double>(head_samples + part.pcm.size()) / rate;
        group_samples = pcm.size() - std::min(pcm.size(), trimmed_samples);
    } else {
        start_words_at_first_sound(pcm, words, rate, leading);
        part.pcm = pcm;
        part.end = pcm.size() / double(rate);
        group_samples = pcm.size();
    }
    part.words = std::move(words);
    auto rest = piece(rest_text, part, last);
    if (!rest) return fail(rest.error());
    samples_before_group_ += group_samples * static_cast<size_t>(encoder_->sample_rate() / rate);
    if (!send(std::move(rest).value())) return Delivery::ListenerLeft;
    return Delivery::Delivered;
}

Result<std::unique_ptr<Synthesizer>> Synthesizer::create() {
    if (!start_engine()) return fail("The speech engine could not start.");
    return std::unique_ptr<Synthesizer>(new Synthesizer());
}

Result<SpeechStream> Synthesizer::stream(const std::string& language, const std::string& voice_id) {
    const VoiceIndex* engine = start_engine();
    if (!engine) return fail("The speech engine could not start.");
    const int rate = engine->sample_rate * 2 == kEncodeRate ? kEncodeRate : engine->sample_rate;
    auto encoder = Mp3Encoder::create(rate);
    if (!encoder) return fail(encoder.error());
    return SpeechStream(pick_voice(*engine, language, voice_id), std::move(encoder).value());
}

Result<Json> Synthesizer::speak(std::string_view text, const std::string& language,
                                const std::string& voice_id, LeadingSilence leading) {
    auto speech = stream(language, voice_id);
    if (!speech) return fail(speech.error());
    Json answer;
    auto spoken = speech->speak(text, leading, true, false, [&](Json piece) {
        answer = std::move(piece);
        return true;
    });
    if (!spoken) return fail(spoken.error());
    return answer;
}

}  // namespace nelta::server
