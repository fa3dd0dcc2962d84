// Drives the nelta-headless executable as a separate process, the way integration tests of later
// subsystems do.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/settings.h"
#include "headless_fixture.h"

namespace nelta {
namespace {

// Compares the whole answer with the defaults as serialized text, after copying over the one field
// that differs from run to run.
TEST_F(HeadlessTest, GetSettingsAnswersTheDefaultsInKeyOrder) {
    const auto lines = run({{{"id", 1}, {"cmd", "get_settings"}, {"args", Json::object()}}});
    ASSERT_EQ(exit_code_, 0);
    const auto reply = answer(lines, 1);
    ASSERT_TRUE(reply) << "no answer";
    Json expected = settings_to_json(default_settings());
    Json got = (*reply)["ok"];
    // Must come before the copy below: operator[] on a mutable object inserts null for a missing
    // key, which would put the same null on both sides and hide the absence.
    ASSERT_TRUE(got.contains("installId"));
    expected["installId"] = got["installId"];  // made at first start
    EXPECT_EQ(got.dump(), expected.dump());    // dump compares the key order too
    // The bar exists hidden from the start; onboarding opens because it is not finished.
    EXPECT_EQ(lines.at(0)["window"], "bar");
    EXPECT_EQ(lines.at(0)["visible"], false);
}

// Both runs use the same root_, so the second process starts with the directories the first one
// left. The input and output files are rewritten by each run.
TEST_F(HeadlessTest, InstallIdStaysTheSameAcrossStarts) {
    const Json get = {{"id", 1}, {"cmd", "get_settings"}, {"args", Json::object()}};
    const auto first = answer(run({get}), 1);
    const auto second = answer(run({get}), 1);
    ASSERT_TRUE(first && second);
    EXPECT_FALSE((*first)["ok"]["installId"].get<std::string>().empty());
    EXPECT_EQ((*first)["ok"]["installId"], (*second)["ok"]["installId"]);
}

// The launch requests have no "cmd"; they go through handle_second_launch as if another process
// had handed over its arguments. The window count afterwards shows that the three launches opened
// two windows between them.
TEST_F(HeadlessTest, ErrorsAndSecondLaunchRouting) {
    const auto lines = run({
        {{"id", 1}, {"cmd", "no_such_command"}, {"args", Json::object()}},
        {{"id", 2}, {"cmd", "save_settings"}, {"args", {{"settings", {{"rate", "fast"}}}}}},
        {{"id", 3}, {"launch", Json::array({"nelta://auth?code=1"})}},
        {{"id", 4}, {"launch", Json::array({"--snip"})}},
        {{"id", 5}, {"launch", Json::array()}},
    });
    ASSERT_EQ(exit_code_, 0);
    EXPECT_EQ((*answer(lines, 1))["err"], "unknown command: no_such_command");
    EXPECT_EQ((*answer(lines, 2))["err"],
              "command save_settings: argument `settings`: settings field rate has the wrong type");
    std::vector<std::string> created;
    for (const auto& line : lines) {
        if (line.value("op", "") == "create") created.push_back(line["window"]);
    }
    // bar and onboarding at start, then the snip overlay and one hub, opened on threads of their
    // own and so in either order.
    ASSERT_EQ(created.size(), 4u);
    // Start-up finishes before the first input line is read, so these two have a fixed order. The
    // size assertion above keeps the iterator arithmetic in range.
    EXPECT_EQ(std::vector<std::string>(created.begin(), created.begin() + 2),
              (std::vector<std::string>{"bar", "onboarding"}));
    // Only the part with no fixed order is sorted; "settings" then comes before "snip".
    std::sort(created.begin() + 2, created.end());
    EXPECT_EQ(created[2], "settings");
    EXPECT_EQ(created[3], "snip");
}

// Six lines give five errors and one result. Three of the errors have a null id and cannot be
// found through answer(), so they are matched by position, which follows the input order. `[1, 2]`
// is valid JSON but not an object, so it gets the same kind of refusal as plain text.
TEST_F(HeadlessTest, EveryMalformedLineIsAnsweredAndTheRestStillRun) {
    const auto lines = run_lines({
        "not json at all",
        R"([1, 2])",
        R"({"id": 1, "cmd": 42})",
        R"({"id": 2, "cmd": "get_settings", "caller": {"x": 1}})",
        R"({"id": 3, "cmd": "get_settings", "args": {}})",
        R"({"id": 4, "cmd": "get_settings", "args": )" + std::string(100000, '[') + std::string(100000, ']') + "}",
    });
    ASSERT_EQ(exit_code_, 0);
    std::vector<Json> errors;
    for (const auto& line : lines) {
        if (line.contains("err")) errors.push_back(line);
    }
    ASSERT_EQ(errors.size(), 5u);
    EXPECT_EQ(errors[4], (Json{{"id", nullptr}, {"err", "malformed request: nested too deeply"}}));
    EXPECT_EQ(errors[0], (Json{{"id", nullptr}, {"err", "malformed request: one JSON object with an \"id\" per line"}}));
    EXPECT_EQ(errors[1]["id"], nullptr);
    EXPECT_EQ(errors[2], (Json{{"id", 1}, {"err", "malformed request: \"cmd\" must be a string"}}));
    EXPECT_EQ(errors[3], (Json{{"id", 2}, {"err", "malformed request: \"caller\" must be a string"}}));
    EXPECT_EQ((*answer(lines, 3))["ok"]["hotkey"], "Ctrl+Alt");
}

// exit_code_ holds what std::system returned, which on POSIX is a wait status and not the plain
// exit code: on Linux an exit with 2 appears as 512. The checks therefore ask only for a nonzero
// value.
TEST_F(HeadlessTest, BuildConfigurationIsCheckedAndUnknownSwitchesRefused) {
    std::ofstream(root_ / "config.json") << R"({"backendUrl": 5})";
    run({}, {}, "--build-config '" + (root_ / "config.json").string() + "'");
    EXPECT_NE(exit_code_, 0);
    // run() puts this after `--`, so the option parser accepts it and the refusal has to come from
    // a later step.
    run({}, {"--capture-test"});
    EXPECT_NE(exit_code_, 0);
}

}  // namespace
}  // namespace nelta

namespace nelta {
namespace {

// The first open_hub creates the window; the second finds it there and switches its tab with an
// event, hence one "create" and one "nelta:hub-tab" whose payload is the second request's tab.
TEST_F(HeadlessTest, OpenHubTwiceAndAnInvalidHotkeySave) {
    Json settings = settings_to_json(default_settings());
    settings["hotkey"] = "Ctrl+";
    const auto lines = run({
        {{"id", 1}, {"cmd", "open_hub"}, {"args", {{"tab", "stats"}}}},
        {{"id", 2}, {"cmd", "open_hub"}, {"args", {{"tab", "settings"}}}},
        {{"id", 3}, {"cmd", "get_settings"}, {"args", Json::object()}},
        {{"id", 4}, {"cmd", "save_settings"}, {"args", {{"settings", settings}}}},
        {{"id", 5}, {"cmd", "get_settings"}, {"args", Json::object()}},
    });
    ASSERT_EQ(exit_code_, 0);
    int hub_creates = 0, hub_tabs = 0;
    for (const auto& line : lines) {
        if (line.value("window", "") == "settings" && line.value("op", "") == "create") ++hub_creates;
        if (line.value("event", "") == "nelta:hub-tab") {
            ++hub_tabs;
            EXPECT_EQ(line["target"], "settings");
            EXPECT_EQ(line["payload"], "settings");
        }
    }
    EXPECT_EQ(hub_creates, 1);
    EXPECT_EQ(hub_tabs, 1);
    const std::string error = (*answer(lines, 4))["err"];
    // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
    // rest of the message free.
    EXPECT_EQ(error.rfind("Invalid hotkey 'Ctrl+': ", 0), 0u) << error;
    // Reading the settings on both sides of the refused save shows that it left nothing changed.
    EXPECT_EQ((*answer(lines, 5))["ok"], (*answer(lines, 3))["ok"]);
}

}  // namespace
}  // namespace nelta
