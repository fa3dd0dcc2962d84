// The pure parts of speech and metering: timing clean-up, sentence groups, week starts, words.
#include <gtest/gtest.h>

#include "server/meter.h"
#include "server/speech.h"

namespace nelta::server {
namespace {

TEST(AlignCharacters, CleansRepeatedOverlappingAndEmptyWordEvents) {
    // "2,400 ok": the engine reported "2,400" as three overlapping words (one position twice),
    // a zero-length event, one outside the text, and "ok" twice with a time running backwards.
    const std::vector<WordEvent> events = {
        {0, 2, 0.10}, {1, 2, 0.20}, {1, 2, 0.25}, {2, 3, 0.30}, {4, 0, 0.35},
        {6, 2, 0.45}, {7, 1, 0.40}, {40, 3, 0.9}};
    const Alignment a = align_characters("2,400 ok", events, 1.0, 0.05);
    ASSERT_EQ(a.characters.size(), 8u);
    const std::vector<double> starts = {0.15, 0.25, 0.35, 0.40, 0.45, 0.50, 0.50, 0.50};
    const std::vector<double> ends = {0.25, 0.35, 0.40, 0.45, 0.50, 0.50, 0.50, 1.05};
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_NEAR(a.starts[i], starts[i], 1e-9) << i;
        EXPECT_NEAR(a.ends[i], ends[i], 1e-9) << i;
    }
}

TEST(AlignCharacters, SpreadsEvenlyWithoutWordEventsAndCountsScalarValues) {
    const Alignment a = align_characters("é…", {}, 0.2, 0.0);
    ASSERT_EQ(a.characters, (std::vector<std::string>{"é", "…"}));
    EXPECT_NEAR(a.starts[1], 0.1, 1e-9);
    EXPECT_NEAR(a.ends[1], 0.2, 1e-9);
}

TEST(SentenceGroups, JoinBackToTheTextWithAShortFirstGroup) {
    const std::string long_first =
        "This is a longer opening sentence of the kind people actually select from an article, "
        "with a couple of clauses, a number like 2,400, and a name or two, so that the voice has a "
        "realistic amount to generate before it can finish.";
    const std::vector<std::string> texts = {
        "Nelta reads whatever you select, out loud.",
        "One. Two! Three? \"Four.\" Five",
        "Line one\nLine two\n\nLine three",
        long_first + " Next one.",
        "3.14 is not a sentence end. Version 2.0 either.",
        "",
    };
    for (const auto& text : texts) {
        const auto groups = sentence_groups(text);
        std::string joined;
        for (const auto& g : groups) joined += g;
        EXPECT_EQ(joined, text);
        if (!groups.empty()) {
            EXPECT_LE(groups.front().size(), 100u) << text;
        }
    }
    EXPECT_EQ(sentence_groups("One. Two! Three?").front(), "One. ");
    EXPECT_EQ(sentence_groups("3.14 is not a sentence end. Version 2.0 either.").front(),
              "3.14 is not a sentence end. ");
    const auto cut = sentence_groups(long_first);
    ASSERT_GE(cut.size(), 2u);
    EXPECT_EQ(cut.front().substr(cut.front().size() - 2), ", ");  // cut after a clause
}

TEST(Meter, WeekStartsOnMondayAtMidnightUtc) {
    struct Case {
        int64_t now;
        int64_t start;
    };
    // 2024-01-01 was a Monday (1704067200).
    const Case cases[] = {
        {1704067200, 1704067200},               // Monday 00:00:00
        {1704067200 + 6 * 86400 + 86399, 1704067200},  // Sunday 23:59:59
        {1704067200 + 7 * 86400, 1704067200 + 7 * 86400},
        {1704067200 - 1, 1704067200 - 7 * 86400},  // the Sunday before
    };
    for (const auto& c : cases) EXPECT_EQ(week_start(c.now), c.start) << c.now;
}

TEST(Meter, PlansAndWords) {
    EXPECT_EQ(effective_plan("pro", std::nullopt, 1000), "pro");
    EXPECT_EQ(effective_plan("pro", "1970-01-01T00:20:00Z", 1000), "pro");
    EXPECT_EQ(effective_plan("pro", "1970-01-01T00:10:00Z", 1000), "free");
    EXPECT_EQ(effective_plan("pro", "garbage", 1000), "free");
    EXPECT_EQ(effective_plan("gold", std::nullopt, 1000), "free");
}

// Words are billed as they are heard: whatever joins them (punctuation, invisible characters)
// does not make one word of many, and punctuation alone is not a word.
TEST(Meter, CountsTheWordsAListenerHears) {
    const struct {
        std::string text;
        int64_t words;
    } cases[] = {
        {"  two\u00a0words\t", 2},
        {"Héllo — wörld", 2},
        {" \n ", 0},
        {"one,two,three", 3},
        {"one-two-three/four", 4},
        {"one\u200btwo\u200bthree", 3},
        {"... !!! ---", 0},
        {"It's 3.14, isn't it?", 4},
        {"読み上げ", 1},  // ideographs and kana are words, found by the dictionary
    };
    for (const auto& c : cases) EXPECT_EQ(count_words(c.text), c.words) << c.text;

    std::string joined = "word";
    for (int i = 1; i < 800; ++i) joined += (i % 2 ? "," : "-") + std::string("word");
    EXPECT_EQ(count_words(joined), 800);
}

}  // namespace
}  // namespace nelta::server
