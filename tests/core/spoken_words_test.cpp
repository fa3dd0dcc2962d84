// Matching the synthesiser's rough word reports to the words of the text, and placing each word
// at its first sound. The reports here are the kinds the synthesiser really makes (see each case).
#include "core/spoken_words.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/unicode.h"

namespace nelta {
namespace {

// What a boundary selects in the text, as a view's string.substr(charIndex, charLength) would.
// The text is well formed, and boundaries never split a surrogate pair.
std::string selected(const std::string& text, const WordBoundary& b) {
    std::string out;
    size_t unit = 0;
    for (size_t pos = 0; pos < text.size();) {
        const size_t begin = pos;
        const char32_t c = decode_utf8(text, pos);
        if (unit >= b.char_index && unit < b.char_index + b.char_length) {
            out.append(text, begin, pos - begin);
        }
        unit += c > 0xFFFF ? 2 : 1;
    }
    return out;
}

struct Report {
    int position;
    uint64_t sample;
};

struct Heard {
    std::string word;
    uint64_t sample;
    bool operator==(const Heard&) const = default;
};

void PrintTo(const Heard& h, std::ostream* os) { *os << "\"" << h.word << "\"@" << h.sample; }

std::vector<Heard> take_all(SpokenWords& words, const std::string& text) {
    std::vector<Heard> out;
    while (auto b = words.next()) {
        out.push_back({selected(text, *b), b->sample});
        words.take();
    }
    return out;
}

// Speech that is sound everywhere: each word starts where it is reported.
std::vector<Heard> match(const std::string& text, const std::vector<Report>& reports) {
    SpokenWords words(text);
    words.add_samples(std::vector<int16_t>(reports.empty() ? 10 : reports.back().sample + 10, 1000));
    for (const auto& r : reports) words.add_event(r.position, r.sample);
    words.finish();
    return take_all(words, text);
}

TEST(SpokenWords, MatchesReportsToTheWordsOfTheText) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<Report> reports;
        std::vector<Heard> heard;
    };
    const std::vector<Case> cases = {
        {"one report per word", "Hello world", {{0, 0}, {6, 100}}, {{"Hello", 0}, {"world", 100}}},
        {"punctuation around a word is not part of it",
         "(Well, hi!) \"yes\"",
         {{0, 0}, {7, 50}, {12, 90}},
         {{"Well", 0}, {"hi", 50}, {"yes", 90}}},
        {"a word that is all punctuation stays whole", "a -- b", {{0, 0}, {2, 10}, {5, 20}},
         {{"a", 0}, {"--", 10}, {"b", 20}}},
        {"an apostrophe inside a word stays", "it's l'été", {{0, 0}, {5, 40}},
         {{"it's", 0}, {"l'été", 40}}},
        {"repeated spaces, tabs and new lines between words", "one   two\t\tthree\n\nfour",
         {{0, 0}, {6, 10}, {11, 20}, {18, 30}},
         {{"one", 0}, {"two", 10}, {"three", 20}, {"four", 30}}},
        // A number is read as several words, all reported at its first characters.
        {"repeats of a word are dropped", "It costs $5.50 today",
         {{0, 0}, {3, 10}, {9, 20}, {10, 30}, {11, 40}, {11, 50}, {15, 60}},
         {{"It", 0}, {"costs", 10}, {"$5.50", 20}, {"today", 60}}},
        // A phrase the synthesiser knows whole reports its second word inside the first.
        {"a report inside the word before fills the word jumped over", "déjà vu ok",
         {{0, 0}, {1, 50}, {8, 90}},
         {{"déjà", 0}, {"vu", 50}, {"ok", 90}}},
        // An emoji is read as its name: the second word is reported on the space after it.
        {"emoji: UTF-16 indices differ from code points and bytes", "😀 déjà vu ok",
         {{0, 0}, {1, 30}, {2, 60}, {3, 86}, {10, 104}},
         {{"😀", 0}, {"déjà", 60}, {"vu", 86}, {"ok", 104}}},
        {"repeats at the end go to the words left", "déjà vu", {{0, 0}, {1, 50}},
         {{"déjà", 0}, {"vu", 50}}},
        {"repeats with no word left are dropped", "costs $5", {{0, 0}, {6, 10}, {7, 20}},
         {{"costs", 0}, {"$5", 10}}},
        {"reports outside the text are ignored", "a b", {{-1, 0}, {0, 0}, {2, 5}, {3, 9}, {40, 9}},
         {{"a", 0}, {"b", 5}}},
        {"white space before anything leads to the next word", "  go", {{0, 0}}, {{"go", 0}}},
        {"a sample going backwards is held at the last", "a b", {{0, 20}, {2, 10}},
         {{"a", 20}, {"b", 20}}},
        {"no reports, no words", "words unspoken", {}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(match(c.text, c.reports), c.heard) << c.name;
    }
}

TEST(SpokenWords, IndicesCountUtf16CodeUnits) {
    // "𝄞" is two UTF-16 units, one code point and four bytes; "é" one unit and two bytes.
    const std::string text = "𝄞 é x";
    SpokenWords words(text);
    words.add_samples(std::vector<int16_t>(100, 1000));
    words.add_event(0, 0);
    words.add_event(2, 10);
    words.add_event(4, 20);
    words.finish();
    std::vector<std::pair<size_t, size_t>> ranges;
    while (auto b = words.next()) {
        ranges.emplace_back(b->char_index, b->char_length);
        words.take();
    }
    EXPECT_EQ(ranges, (std::vector<std::pair<size_t, size_t>>{{0, 2}, {3, 1}, {5, 1}}));
}

TEST(SpokenWords, PlacesEachWordAtItsFirstSound) {
    // Silence, the first word's sound, a pause, the second word's sound. The synthesiser reports
    // the second word where the pause starts.
    std::vector<int16_t> speech(600, 0);
    std::fill(speech.begin() + 100, speech.begin() + 200, 3000);
    std::fill(speech.begin() + 400, speech.end(), -3000);
    SpokenWords words("first, second");
    words.add_event(0, 0);
    words.add_event(7, 200);
    words.add_samples(speech);
    words.finish();
    EXPECT_EQ(take_all(words, "first, second"),
              (std::vector<Heard>{{"first", 100}, {"second", 400}}));
}

TEST(SpokenWords, AWordWithNoSoundBeforeTheNextStartsWhereReported) {
    std::vector<int16_t> speech(300, 0);
    std::fill(speech.begin() + 200, speech.end(), 500);
    SpokenWords words("a b");
    words.add_event(0, 50);
    words.add_event(2, 150);
    words.add_samples(speech);
    words.finish();
    EXPECT_EQ(take_all(words, "a b"), (std::vector<Heard>{{"a", 50}, {"b", 200}}));
}

TEST(SpokenWords, HoldsWordsBackUntilTheyAreSettled) {
    SpokenWords words("one two three");
    EXPECT_FALSE(words.waiting());

    // Reported, but none of its sound has been synthesised yet.
    words.add_event(0, 0);
    EXPECT_TRUE(words.waiting());
    EXPECT_FALSE(words.next());
    words.add_samples(std::vector<int16_t>(10, 0));
    EXPECT_TRUE(words.waiting()) << "silence so far: the sound may come later";
    words.add_samples(std::vector<int16_t>(10, 800));
    EXPECT_FALSE(words.waiting());
    ASSERT_TRUE(words.next());
    EXPECT_EQ(words.next()->sample, 10u);
    words.take();

    // A repeat of "one" could still be "two", if the next report jumps over it.
    words.add_event(0, 20);
    EXPECT_TRUE(words.waiting());
    EXPECT_FALSE(words.next());
    words.add_event(8, 25);
    EXPECT_TRUE(words.waiting()) << "matched, but none of the sound is there yet";
    words.add_samples(std::vector<int16_t>(10, 800));
    EXPECT_FALSE(words.waiting());
    EXPECT_EQ(take_all(words, "one two three"),
              (std::vector<Heard>{{"two", 20}, {"three", 25}}));

    words.finish();
    EXPECT_FALSE(words.waiting());
    EXPECT_FALSE(words.next());
    words.add_event(0, 30);
    EXPECT_FALSE(words.next()) << "nothing is taken after the end";
}

}  // namespace
}  // namespace nelta
