#include "core/spoken_words.h"

#include <algorithm>
#include <cstdlib>

#include "util/unicode.h"

namespace nelta {
namespace {

// Quieter than this (about -54 dBFS) is silence: the synthesiser's pauses are far below it.
constexpr int kSilence = 64;

bool sounds(int16_t v) {
    return std::abs(static_cast<int>(v)) >= kSilence;
}

}  // namespace

SpokenWords::SpokenWords(std::string_view text) {
    struct Character {
        char32_t code_point;
        size_t utf16_offset;
    };
    std::vector<Character> characters;
    size_t utf16 = 0;
    for (size_t i = 0; i < text.size();) {
        // An ill-formed sequence is one replacement character, as the view's string has it.
        const char32_t c = decode_utf8(text, i);
        characters.push_back({c, utf16});
        utf16 += c > 0xFFFF ? 2 : 1;
    }
    scalar_count_ = characters.size();
    const auto utf16_at = [&](size_t scalar) {
        return scalar < characters.size() ? characters[scalar].utf16_offset : utf16;
    };

    // A word is a run of characters without white space; what it shows is that run without the
    // punctuation around it ("(well," shows "well"), unless it is all punctuation.
    for (size_t i = 0; i < characters.size();) {
        if (is_white_space(characters[i].code_point)) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < characters.size() &&
               !is_white_space(characters[end].code_point)) {
            ++end;
        }
        size_t first = i;
        size_t last = end;
        while (first < last && is_punctuation(characters[first].code_point)) ++first;
        while (last > first && is_punctuation(characters[last - 1].code_point)) --last;
        if (first == last) {
            first = i;
            last = end;
        }
        words_.push_back({i, end, utf16_at(first), utf16_at(last) - utf16_at(first)});
        i = end;
    }
}

void SpokenWords::add_event(int position, uint64_t sample) {
    if (finished_ || position < 0 || static_cast<size_t>(position) >= scalar_count_) return;
    const auto scalar = static_cast<size_t>(position);
    sample = std::max(sample, last_sample_);
    last_sample_ = sample;
    // The previous report's sound lies before this one's start.
    Report* previous = !repeats_.empty()   ? &repeats_.back()
                       : !matched_.empty() ? &matched_.back()
                                           : nullptr;
    if (previous && !previous->limit) {
        previous->limit = sample;
        settle(*previous);
    }

    const auto after = std::upper_bound(words_.begin(), words_.end(), scalar,
                                        [](size_t s, const Word& w) { return s < w.end_scalar; });
    std::optional<size_t> word;
    if (after != words_.end() && after->first_scalar <= scalar) {
        word = static_cast<size_t>(after - words_.begin());
    } else if (!last_word_ && after != words_.end()) {
        // Before anything was matched, white space leads to the word after it.
        word = static_cast<size_t>(after - words_.begin());
    }
    // Anything else is another part of a word already spoken: inside it, or in the space after it.
    if (!word || (last_word_ && *word <= *last_word_)) {
        if (!last_word_ && !word) return;
        repeats_.push_back({0, sample, std::nullopt, std::nullopt});
        settle(repeats_.back());
        trim_samples();
        return;
    }
    // Words jumped over take the repeats before this report, in order: the second word of a
    // phrase reported inside its first, a word reported in the space before it.
    size_t free = last_word_ ? *last_word_ + 1 : 0;
    for (auto& repeat : repeats_) {
        if (free >= *word) break;
        repeat.word = free++;
        matched_.push_back(repeat);
    }
    repeats_.clear();
    matched_.push_back({*word, sample, std::nullopt, std::nullopt});
    last_word_ = *word;
    settle(matched_.back());
    trim_samples();
}

void SpokenWords::add_samples(std::span<const int16_t> samples) {
    if (finished_) return;
    samples_.insert(samples_.end(), samples.begin(), samples.end());
    for (auto& report : matched_) settle(report);
    for (auto& report : repeats_) settle(report);
    trim_samples();
}

void SpokenWords::finish() {
    if (finished_) return;
    finished_ = true;
    // Repeats at the end go to the words after the last one matched.
    size_t free = last_word_ ? *last_word_ + 1 : 0;
    for (auto& repeat : repeats_) {
        if (free >= words_.size()) break;
        repeat.word = free++;
        matched_.push_back(repeat);
    }
    repeats_.clear();
    for (auto& report : matched_) settle(report);
    samples_.clear();
}

bool SpokenWords::waiting() const {
    if (finished_) return false;
    return !repeats_.empty() ||
           std::any_of(matched_.begin(), matched_.end(), [](const Report& r) { return !r.onset; });
}

std::optional<WordBoundary> SpokenWords::next() const {
    if (matched_.empty() || !matched_.front().onset) return std::nullopt;
    const Report& report = matched_.front();
    const Word& word = words_[report.word];
    return WordBoundary{word.char_index, word.char_length, *report.onset};
}

void SpokenWords::take() {
    if (!matched_.empty() && matched_.front().onset) matched_.pop_front();
}

void SpokenWords::settle(Report& report) {
    if (report.onset) return;
    const uint64_t end = samples_from_ + samples_.size();
    const uint64_t from = std::max(report.start, samples_from_);
    const uint64_t to = std::min(report.limit.value_or(end), end);
    for (uint64_t i = from; i < to; ++i) {
        if (sounds(samples_[i - samples_from_])) {
            report.onset = i;
            return;
        }
    }
    // No sound before the next word (or the end): the word starts where it was reported.
    if (finished_ || (report.limit && end >= *report.limit)) report.onset = report.start;
}

void SpokenWords::trim_samples() {
    // Later reports start at the last one's sample or after it.
    uint64_t keep_from = last_sample_;
    for (const auto& r : matched_) {
        if (!r.onset) keep_from = std::min(keep_from, r.start);
    }
    for (const auto& r : repeats_) {
        if (!r.onset) keep_from = std::min(keep_from, r.start);
    }
    if (keep_from <= samples_from_) return;
    const uint64_t drop = std::min<uint64_t>(keep_from - samples_from_, samples_.size());
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(drop));
    samples_from_ += drop;
}

}  // namespace nelta
