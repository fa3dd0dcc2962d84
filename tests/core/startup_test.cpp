/*
 * Checks how the app starts, from its command line to its first windows, mostly by running the
 * real startup on a fake app and then reading its live state, its files and the fake shell. Most
 * tests prepare the settings file or a hook first, because startup reads them as it runs. Several
 * tests show that a start still succeeds when something is unusable: the settings file, the read
 * log or the hotkeys. The last test sends the arguments of a second launch to an app that has
 * already started.
 */
#include "core/startup.h"

#include <regex>

#include "core/settings.h"
#include "test_support.h"

namespace nelta {
namespace {

using testing::FakeApp;
using testing::read_file;
using testing::write_file;

// Keeps startup's messages out of the test output and discards them. Tests that check those
// messages call run_startup themselves, since only one capture of standard error can be active at
// a time.
Status start(FakeApp& fake, std::vector<std::string> args = {}) {
    ::testing::internal::CaptureStderr();
    auto status = run_startup(fake.app, args);
    ::testing::internal::GetCapturedStderr();
    return status;
}

TEST(LaunchMode, CaptureTestIsFoundBeforeTtsBench) {
    using Kind = LaunchMode::Kind;
    struct Case {
        std::vector<std::string> args;
        Kind kind;
        std::optional<std::string> output;
    };
    // The capture test wins even when it comes second, and its output is the argument after the
    // flag: "/tmp/out.json" in the third case, nothing when the flag is last. Arguments such as
    // "--minimized" leave the kind at Run.
    const Case cases[] = {
        {{}, Kind::Run, std::nullopt},
        {{"--minimized"}, Kind::Run, std::nullopt},
        {{"--tts-bench", "--capture-test", "/tmp/out.json"}, Kind::CaptureTest, "/tmp/out.json"},
        {{"--capture-test"}, Kind::CaptureTest, std::nullopt},
        {{"--speak-test", "--tts-bench"}, Kind::TtsBench, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto mode = classify_launch(c.args);
        EXPECT_EQ(mode.kind, c.kind);
        EXPECT_EQ(mode.capture_output, c.output);
    }
}

TEST(Startup, MigratesProviderAndRetiredVoiceAndRewritesOnlyWhenNeeded) {
    struct Case {
        const char* file;
        bool rewritten;
    };
    // Each file already has an installId. Without one, startup would create and save it, and the
    // last case could not show that a file needing no migration is left alone.
    const Case cases[] = {
        {R"({"provider":"elevenlabs","installId":"id-1"})", true},
        {R"({"provider":"nelta","elevenVoiceId":"21m00Tcm4TlvDq8ikWAM","installId":"id-1"})", true},
        // Exact comparison: a differently cased provider is not "nelta".
        {R"({"provider":"Nelta","installId":"id-1"})", true},
        {R"({"provider":"nelta","elevenVoiceId":"custom-voice","installId":"id-1"})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        FakeApp fake;
        const auto file = fake.config_dir() / "settings.json";
        write_file(file, c.file);
        ASSERT_TRUE(start(fake));
        const Settings live = fake.app.state().settings.get();
        EXPECT_EQ(live.provider, "nelta");
        EXPECT_NE(live.elevenVoiceId, "21m00Tcm4TlvDq8ikWAM");
        if (c.rewritten) {
            // The saved file must hold the same settings as the running app, so a migration made
            // only in memory would fail here.
            EXPECT_EQ(parse_settings_file(read_file(file)), live);
        } else {
            // Compared as text, so even saving the same values in another layout would count as a
            // rewrite.
            EXPECT_EQ(read_file(file), c.file);
            EXPECT_EQ(live.elevenVoiceId, "custom-voice");
        }
    }
}

TEST(Startup, InstallIdIsCreatedOnceAndSavedAtOnce) {
    FakeApp fake;
    ASSERT_TRUE(start(fake));
    const std::string id = fake.app.state().settings.get().installId;
    // The form of a random (version 4) UUID in lower case: the third group starts with 4 and the
    // fourth with 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << id;
    // Read back from disk straight after the start, which shows that the id does not wait for a
    // later change of settings to be saved.
    EXPECT_EQ(parse_settings_file(read_file(fake.config_dir() / "settings.json"))->installId, id);
}

TEST(Startup, OpensTheReadLogOrCarriesOnWithoutIt) {
    FakeApp fake;
    ASSERT_TRUE(start(fake));
    EXPECT_TRUE(fake.app.state().stats.with([](auto& db) { return db.has_value(); }));
    EXPECT_TRUE(std::filesystem::exists(fake.config_dir() / "stats.sqlite"));

    FakeApp blocked;
    // A directory in the database's place makes opening it fail, whatever rights the user running
    // the test has.
    std::filesystem::create_directories(blocked.config_dir() / "stats.sqlite");
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(run_startup(blocked.app, {}));
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Other threads (the chord poller) may write to standard error too; find the line.
    EXPECT_TRUE(err.rfind("[nelta] stats unavailable: ", 0) == 0 ||
                err.find("\n[nelta] stats unavailable: ") != std::string::npos)
        << err;
    // The start succeeded, but the state holds no database, so code that uses the read log must
    // check for one first.
    EXPECT_FALSE(blocked.app.state().stats.with([](auto& db) { return db.has_value(); }));
}

// With no config directory the log falls back to a "nelta" folder under the temporary one, and
// startup does not create the missing directory.
TEST(Startup, WithoutConfigDirectoryTheReadLogGoesToTheTemporaryFolder) {
    FakeApp fake(/*with_config_dir=*/false);
    ASSERT_TRUE(start(fake));
    EXPECT_TRUE(std::filesystem::exists(fake.root.path() / "tmp" / "nelta" / "stats.sqlite"));
    EXPECT_FALSE(std::filesystem::exists(fake.config_dir()));
}

TEST(Startup, ShowsOnlyOnboardingAndOnlyUntilItIsFinishedAtLoginToo) {
    for (bool onboarded : {false, true}) {
        for (bool at_login : {false, true}) {
            SCOPED_TRACE(std::to_string(onboarded) + " " + std::to_string(at_login));
            FakeApp fake;
            Settings s = default_settings();
            s.onboarded = onboarded;
            // With an id already present, startup has none to create and save.
            s.installId = "id";
            ASSERT_TRUE(save_settings_file(fake.config_dir(), fake.credentials, s));
            ASSERT_TRUE(start(fake, at_login ? std::vector<std::string>{"--minimized"} : std::vector<std::string>{}));
            // The bar window exists after every start but stays hidden; the onboarding window
            // exists only while the tour is unfinished.
            EXPECT_FALSE(fake.shell.window("bar")->visible);
            // A login start is as any other: the tour until it is finished, then nothing.
            EXPECT_EQ(fake.shell.window_exists("onboarding"), !onboarded);
            EXPECT_FALSE(fake.shell.window_exists("settings"));
            // With default settings the app is registered to start at login in all four
            // combinations, even before onboarding is finished.
            EXPECT_EQ(fake.shell.login_item(), true);
        }
    }
}

TEST(Startup, AnUnusableSettingsFileIsKeptWhenTheFirstStartSavesOverIt) {
    FakeApp fake;
    // This is well-formed JSON, so it is a value that makes the file unusable, not the syntax. It
    // also yields no installId, so startup saves a new file over it.
    write_file(fake.config_dir() / "settings.json", "{\"hotkey\": \"Ctrl+Q\", \"rate\": \"fast\"}");
    ASSERT_TRUE(start(fake));
    // The copy keeps the user's text exactly, so settings can still be recovered from it by hand.
    EXPECT_EQ(read_file(fake.config_dir() / "settings.json.broken"), "{\"hotkey\": \"Ctrl+Q\", \"rate\": \"fast\"}");
    EXPECT_NE(read_file(fake.config_dir() / "nelta.log")
                  .find("settings: settings.json could not be used; it is kept as settings.json.broken"),
              std::string::npos);
}

TEST(Startup, FailedHotkeysFallBackToTheDefaultReadChord) {
    FakeApp fake;
    Settings s = default_settings();
    s.hotkey = "Ctrl+Nope";
    s.installId = "id";
    ASSERT_TRUE(save_settings_file(fake.config_dir(), fake.credentials, s));
    std::vector<std::string> attempts;
    // Refuses every chord and notes each attempt, so both the order and the number of attempts can
    // be checked.
    fake.app.register_hotkeys = [&](const std::string& read) -> Status {
        attempts.push_back(read);
        return fail("Invalid hotkey '" + read + "': unknown key");
    };
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(run_startup(fake.app, {}));
    const std::string err = ::testing::internal::GetCapturedStderr();
    // One attempt with the chord from the settings, one with the default, then no more; the start
    // succeeds with no hotkey registered.
    EXPECT_EQ(attempts, (std::vector<std::string>{"Ctrl+Nope", "Ctrl+Alt"}));
    EXPECT_NE(err.find("Invalid hotkey 'Ctrl+Nope': unknown key\n"), std::string::npos);
    EXPECT_NE(err.find("Invalid hotkey 'Ctrl+Alt': unknown key\n"), std::string::npos);
    EXPECT_EQ(fake.app.state().settings.get().hotkey, "Ctrl+Nope");  // settings untouched
}

TEST(SecondLaunch, RoutesSnipDeepLinksAndTheHub) {
    struct Case {
        std::vector<std::string> args;
        bool hub;
        bool snip;
        std::vector<std::string> links;
    };
    // The hub opens only when the arguments hold neither "--snip" nor a link, so "--minimized"
    // alone still opens it. A snip and a link in the same launch are both carried out.
    const Case cases[] = {
        {{}, true, false, {}},
        {{"--minimized"}, true, false, {}},
        {{"--snip"}, false, true, {}},
        {{"nelta://auth?code=abc"}, false, false, {"nelta://auth?code=abc"}},
        {{"--snip", "nelta://auth?code=abc"}, false, true, {"nelta://auth?code=abc"}},
        {{"Nelta://auth?code=abc"}, false, false, {"Nelta://auth?code=abc"}},  // schemes ignore case
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        FakeApp fake;
        ASSERT_TRUE(start(fake));
        std::vector<std::string> links;
        // Replaced after the start, so the list holds just the links that the second launch passes
        // on.
        fake.app.complete_deep_link = [&](const std::string& url) { links.push_back(url); };
        handle_second_launch(fake.app, c.args);
        // Windows may be opened by queued work, so the checks wait for it to finish.
        fake.app.wait_idle();
        EXPECT_EQ(fake.shell.window_exists("settings"), c.hub);
        EXPECT_EQ(fake.shell.window_exists("snip"), c.snip);
        EXPECT_EQ(links, c.links);
        if (c.hub) {
            // The first operation on the window is its creation, whose address selects the hub's
            // stats tab.
            const auto create = fake.shell.window_ops("settings").at(0);
            EXPECT_EQ(create["url"], "index.html?view=hub&tab=stats");
        }
    }
}

}  // namespace
}  // namespace nelta
