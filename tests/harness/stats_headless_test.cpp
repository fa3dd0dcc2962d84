// The read log through the whole program: recording a read, the summary and history that reflect
// it, and a program whose read log cannot be opened.
#include <gtest/gtest.h>

#include <chrono>

#include "headless_fixture.h"
#include "util/clock.h"

namespace nelta {
namespace {

// Builds a completed read that differs between calls only in its start time. The summary's
// expected figures are worked out from the fixed values here, so changing one means changing those
// checks too.
Json read_event(int64_t started_at) {
    return {{"startedAt", started_at},
            {"durationMs", 9000},
            {"sourceApp", "Editor"},
            {"provider", "nelta"},
            {"chars", 58},
            {"words", 12},
            {"wordsReached", 12},
            {"rate", 1.5},
            {"completed", true},
            {"text", "The quick brown fox jumps over the lazy dog once again."}};
}

// The id is how answer() picks a command's reply out of the output, so commands of one run need
// different ids.
Json call(int id, const char* cmd, const Json& args = Json::object()) {
    return {{"id", id}, {"cmd", cmd}, {"args", args}};
}

TEST_F(HeadlessTest, RecordedReadShowsInSummaryAndHistory) {
    const int64_t now = whole_milliseconds(std::chrono::system_clock::now().time_since_epoch());
    // Pool commands of one run may overlap, so the queries run after the record has landed.
    const auto recording = run({call(1, "stats_record", {{"event", read_event(now)}})});
    // The exit code belongs to the run just made, so it is checked before the next run replaces
    // it.
    ASSERT_EQ(exit_code_, 0);
    const auto lines = run({
        call(2, "stats_summary"),
        call(3, "stats_history", {{"limit", "5"}}),
        call(4, "stats_history", {{"limit", 5}}),
    });
    ASSERT_EQ(exit_code_, 0);
    const auto recorded = answer(recording, 1);
    // Json's const operator[] requires the key to exist, so the answer and its `ok` are checked
    // before the lookup.
    ASSERT_TRUE(recorded && recorded->contains("ok"))
        << (recorded ? recorded->dump() : "no answer");
    const Json id = (*recorded)["ok"];
    ASSERT_TRUE(id.is_number_integer());

    const Json summary = answer(lines, 2).value()["ok"];
    EXPECT_EQ(summary["totalReads"], 1);
    // The count comes from the event and not from its text, which has 11 words.
    EXPECT_EQ(summary["totalWords"], 12);
    EXPECT_DOUBLE_EQ(summary["totalMinutes"].get<double>(), 0.15);
    // 9000 ms is 9 / 60 = 0.15 minutes, and 12 words / 0.15 minutes = 80; the rate of 1.5 does not
    // enter into it.
    EXPECT_DOUBLE_EQ(summary["avgWpm"].get<double>(), 80.0);
    EXPECT_DOUBLE_EQ(summary["avgRate"].get<double>(), 1.5);
    EXPECT_EQ(summary["daysActive"], 1);
    EXPECT_EQ(summary["currentStreak"], 1);
    EXPECT_EQ(summary["apps"], Json::parse(R"([{"app":"Editor","words":12,"reads":1}])"));
    // The size is asserted because the next check reads index 83, the last of 84 entries, which
    // must be today.
    ASSERT_EQ(summary["heatmap"].size(), 84u);
    EXPECT_EQ(summary["heatmap"][83]["date"], summary["today"]);

    // A string of digits is refused, not converted; the same call with the number 5 succeeds
    // below.
    EXPECT_EQ(answer(lines, 3).value()["err"],
              "command stats_history: argument `limit` must be an integer");
    const Json history = answer(lines, 4).value()["ok"];
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["id"], id);
    EXPECT_EQ(history[0]["startedAt"], now);
    EXPECT_EQ(history[0]["preview"], "The quick brown fox jumps over the lazy dog once again.");
}

TEST_F(HeadlessTest, WithoutAReadLogTheProgramRunsAndStatisticsAreUnavailable) {
    fs::create_directories(root_ / "config" / "stats.sqlite");  // a folder where the file belongs
    const auto lines = run({
        call(1, "stats_record", {{"event", read_event(0)}}),
        call(2, "stats_history", {{"limit", "5"}}),
        call(3, "stats_history"),
        call(4, "get_settings"),
    });
    ASSERT_EQ(exit_code_, 0);
    EXPECT_EQ(answer(lines, 1).value()["err"], "stats unavailable");
    // The argument check comes first: the faulty call never reaches the read log.
    EXPECT_EQ(answer(lines, 2).value()["err"],
              "command stats_history: argument `limit` must be an integer");
    EXPECT_EQ(answer(lines, 3).value()["err"], "stats unavailable");
    // A command that does not need the read log still succeeds in the same run.
    EXPECT_TRUE(answer(lines, 4).value().contains("ok"));
    std::ifstream err(root_ / "stderr.txt");
    const std::string text((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("[nelta] stats unavailable: "), std::string::npos) << text;
}

}  // namespace
}  // namespace nelta
