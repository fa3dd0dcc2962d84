// Speech synthesis: espeak-ng for the voice, LAME for MP3, character timings from the word events.
// The MP3 is encoded at 44.1 kHz (the synthesiser's 22.05 kHz doubled): the codec's fixed delay
// of 1105 samples is then 25 ms of silence before the speech instead of 50.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace nelta::server {

// A word event of the synthesiser: its first character (0-based, in Unicode scalar values of the
// spoken text), its length in characters and when it starts, in seconds of the PCM.
struct WordEvent {
    int position = 0;
    int length = 0;
    double time = 0;
};

struct Alignment {
    std::vector<std::string> characters;  // one Unicode scalar value each
    std::vector<double> starts;
    std::vector<double> ends;
};

// Character timings from raw word events. The events are cleaned first (zero lengths, positions
// outside the text, repeats of a position, overlapping words, times running backwards); each
// word's characters share the time up to the next word's start, characters between words take
// the next word's start, and everything is shifted by `offset` (the encoder's delay).
Alignment align_characters(std::string_view text, std::vector<WordEvent> words, double speech_end,
                           double offset);

// Cuts a text into the groups of a streamed answer; joined, they give the text back. The first
// group is short (the first sentence, or its first clause when the sentence is long) so that the
// first audio comes quickly; later groups gather whole sentences.
std::vector<std::string> sentence_groups(std::string_view text);

// Whether a piece keeps the silence the synthesiser puts before its first sound: the first
// piece of an answer drops it (the listener is waiting), later ones keep it as the pause
// between sentences.
enum class LeadingSilence { Keep, Trim };

// Puts the words where they are heard. The synthesiser gives the first word the time its pause
// starts, before any sound; here no word starts before the first sound (less a few milliseconds
// of lead-in). With `Trim` that silence is cut from the PCM and the word times move with it.
// Answers the seconds cut (0 with `Keep`, or when there is no sound at all).
double start_words_at_first_sound(std::vector<short>& pcm, std::vector<WordEvent>& words,
                                  int sample_rate, LeadingSilence leading);

// Twice as many samples, each new one halfway between its neighbours; `after` is the sample that
// follows (the last one repeats without it).
std::vector<short> upsample_twice(std::span<const short> pcm, std::optional<short> after = std::nullopt);

class Mp3Encoder;

// One answer's speech as one recording. Its groups of text are spoken in turn into one MP3 stream
// whose encoder is flushed only after the last group, so the pieces' audio joins without a gap
// and every time in every piece is a position in the joined audio.
class SpeechStream {
public:
    // Takes one finished piece, {"audio_base64", "alignment"}; false when the listener has gone.
    using PieceSink = std::function<bool(Json)>;
    enum class Delivery { Delivered, ListenerLeft };

    SpeechStream(SpeechStream&&) noexcept;
    SpeechStream& operator=(SpeechStream&&) noexcept;
    ~SpeechStream();

    // Speaks the next group, `last` when no group follows. With `early`, the group's first words
    // go out as a piece of their own as soon as a quarter of a second of them has sounded, while
    // the synthesiser is still at work on the rest; the listener hears them that much sooner.
    Result<Delivery> speak(std::string_view group, LeadingSilence leading, bool last, bool early,
                           const PieceSink& send);

private:
    friend class Synthesizer;
    SpeechStream(std::string voice, std::unique_ptr<Mp3Encoder> encoder);

    struct Part;
    Result<Json> piece(std::string_view text, const Part& part, bool flush);

    std::string voice_;
    std::unique_ptr<Mp3Encoder> encoder_;
    size_t samples_before_group_ = 0;  // at the encoding rate
};

class Synthesizer {
public:
    // Fails when espeak-ng cannot start (no voice data).
    static Result<std::unique_ptr<Synthesizer>> create();

    // One speech piece: {"audio_base64", "alignment"} for exactly the characters of `text`.
    // `language` picks the voice ("en" when unknown); a voice id "espeak:NAME" picks that voice
    // when it exists, any other id the language's default voice.
    Result<Json> speak(std::string_view text, const std::string& language,
                       const std::string& voice_id, LeadingSilence leading = LeadingSilence::Keep);

    // A streamed answer in the voice that `speak` would pick.
    Result<SpeechStream> stream(const std::string& language, const std::string& voice_id);

private:
    Synthesizer() = default;
};

}  // namespace nelta::server
