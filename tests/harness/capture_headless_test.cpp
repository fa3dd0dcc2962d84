/*
 * Checks what the harness reports when there is nothing to read. One run sends an empty text, a
 * clipboard read and a wrongly typed argument, and the checks then pick events out of the mixed
 * output by name, so their place among answers and window records does not matter.
 */
#include "headless_fixture.h"

namespace nelta {
namespace {

std::vector<Json> events_named(const std::vector<Json>& lines, const std::string& name) {
    std::vector<Json> out;
    for (const auto& line : lines) {
        // Answers and window records carry no "event" key; the empty default makes them compare
        // unequal instead of throwing.
        if (line.value("event", "") == name) out.push_back(line);
    }
    return out;
}

TEST_F(HeadlessTest, ReadTextWithEmptyTextAndReadClipboardWithNothingOnIt) {
    const auto lines = run({
        {{"id", 1}, {"cmd", "read_text"}, {"args", {{"text", ""}}}},
        {{"id", 2}, {"cmd", "read_clipboard"}, {"args", Json::object()}},
        {{"id", 3}, {"cmd", "set_own_selection"}, {"args", {{"text", 5}}}},
    });
    ASSERT_EQ(exit_code_, 0);
    const auto reads = events_named(lines, "nelta:read");
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0]["target"], "bar");
    EXPECT_EQ(reads[0]["payload"], (Json{{"text", ""}, {"source", nullptr}}));
    const auto empties = events_named(lines, "nelta:empty");
    ASSERT_EQ(empties.size(), 1u);
    EXPECT_EQ(empties[0]["payload"], nullptr);
    bool bar_shown = false;
    for (const auto& line : lines) {
        if (line.value("window", "") == "bar" && line.value("op", "") == "show") bar_shown = true;
    }
    EXPECT_TRUE(bar_shown);
    EXPECT_EQ((*answer(lines, 3))["err"], "command set_own_selection: argument `text` must be a string");
}

}  // namespace
}  // namespace nelta
