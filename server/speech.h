// Speech synthesis: espeak-ng for the voice, LAME for MP3, character timings from the word events.
#pragma once

#include <memory>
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

class Synthesizer {
public:
    // Fails when espeak-ng cannot start (no voice data).
    static Result<std::unique_ptr<Synthesizer>> create();

    // One speech piece: {"audio_base64", "alignment"} for exactly the characters of `text`.
    // `language` picks the voice ("en" when unknown); a voice id "espeak:NAME" picks that voice
    // when it exists, any other id the language's default voice.
    Result<Json> speak(std::string_view text, const std::string& language,
                       const std::string& voice_id);

private:
    Synthesizer() = default;
};

}  // namespace nelta::server
