// Which word of a text starts where in its speech. The synthesiser reports words as it reaches
// them, but its positions are rough: a word spoken as several (a number, an emoji read as its
// name) repeats a position or points at the space after it, a phrase it knows whole reports its
// second word inside the first, and a word after a pause is reported where the pause starts. So
// the text is cut into words here, each report is matched to one of them, and each word's start
// is moved to its first sound. A report may need later reports or samples before its word is
// known; until then it holds back the words after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace nelta {

struct WordBoundary {
    size_t char_index = 0;   // UTF-16 code units into the text: the views' string indices
    size_t char_length = 0;  // the word without the punctuation around it
    uint64_t sample = 0;     // the word's first sample with sound, counted from the speech's start
};

class SpokenWords {
public:
    explicit SpokenWords(std::string_view text);

    // A word report: its first character (0-based, in Unicode scalar values of the text) and the
    // sample where the synthesiser says it starts. Reports come in the order of the speech.
    void add_event(int position, uint64_t sample);
    // The next samples of the speech.
    void add_samples(std::span<const int16_t> samples);
    // Nothing more follows: every word still open is settled.
    void finish();

    // Whether a report waits for later reports or samples before its word and start are known.
    bool waiting() const;
    // The next word whose boundary is known, in the order of the text, until taken.
    std::optional<WordBoundary> next() const;
    void take();

private:
    struct Word {
        size_t first_scalar = 0;
        size_t end_scalar = 0;  // one past its last character
        size_t char_index = 0;
        size_t char_length = 0;
    };
    // A report matched to a word (or waiting to be), looking for its first sound in
    // [start, limit); the limit is the next report's sample, unknown until that arrives.
    struct Report {
        size_t word = 0;
        uint64_t start = 0;
        std::optional<uint64_t> limit;
        std::optional<uint64_t> onset;
    };

    void settle(Report& report);
    void trim_samples();

    std::vector<Word> words_;
    size_t scalar_count_ = 0;
    std::deque<Report> matched_;  // in the order of the text; the front is next to be taken
    std::vector<Report> repeats_;  // reports of an earlier word, since the last match
    std::optional<size_t> last_word_;
    uint64_t last_sample_ = 0;
    bool finished_ = false;
    // Samples from `samples_from_` on, kept while a report may still look for its sound in them.
    std::vector<int16_t> samples_;
    uint64_t samples_from_ = 0;
};

}  // namespace nelta
