/*
 * Checks how settings travel between the JSON file, the credential store and the live record.
 * Early tests call the serialiser and parser alone, the next ones load and save real files in
 * temporary directories, and the last run the settings commands against a fake app. Loading
 * answers with the defaults when the file cannot be used. A save may fail, and then the live
 * record keeps its old values. The ElevenLabs key goes to the credential store and stays out of
 * the file.
 */
#include "core/settings.h"

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "core/commands.h"
#include "core/settings_commands.h"
#include "test_support.h"

namespace nelta {
namespace {

using testing::FakeApp;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The exact text of a default file: two-space indent, field order, 1.0 with its decimal, no
// newline at the end. Two tests compare against it byte for byte, so a new or moved settings field
// has to be entered here at its place.
constexpr const char* kDefaultFile = R"({
  "hotkey": "Ctrl+Alt",
  "provider": "nelta",
  "rate": 1.0,
  "webVoice": "",
  "elevenApiKey": "",
  "elevenVoiceId": "EXAVITQu4vr4xnSDxMaL",
  "elevenModelId": "eleven_flash_v2_5",
  "autoHide": true,
  "keepHistory": true,
  "launchAtLogin": true,
  "telemetry": true,
  "onboarded": false,
  "installId": "",
  "accountEmail": "",
  "cachedPlan": "free",
  "duckAudio": false,
  "translateTo": "",
  "translateEngine": "fast",
  "matchVoice": true,
  "snipHotkey": "Ctrl+Alt+Shift",
  "skipEmoji": true,
  "hadAccessibility": false
})";

TEST(SettingsFile, DefaultsSerialiseInFieldOrderWithoutTrailingNewline) {
    EXPECT_EQ(serialise_settings_file(default_settings()), kDefaultFile);
    EXPECT_EQ(parse_settings_file(kDefaultFile), default_settings());
}

// JSON has no number for infinity. The comma in the searched text pins null as the whole value.
TEST(SettingsFile, NonFiniteRateIsWrittenAsNull) {
    Settings s = default_settings();
    s.rate = std::numeric_limits<double>::infinity();
    EXPECT_NE(serialise_settings_file(s).find("\"rate\": null,"), std::string::npos);
}

// One bad field rejects the whole file rather than falling back for that field alone; unknown keys
// are skipped with whatever they hold. Duplicate keys count at the top level, not inside a skipped
// value. The usable texts all carry the same hotkey, which shows the known key was still read.
TEST(SettingsFile, ParseOutcomes) {
    struct Case {
        const char* name;
        std::string text;
        bool usable;
    };
    const Case cases[] = {
        {"rate as a string", R"({"rate": "1.5", "hotkey": "Ctrl+Q"})", false},
        {"key present twice", R"({"hotkey": "Ctrl+Q", "hotkey": "Ctrl+W"})", false},
        {"bool as a number", R"({"autoHide": 0})", false},
        {"trailing garbage", R"({"hotkey": "Ctrl+Q"} x)", false},
        {"not an object", R"(["hotkey"])", false},
        {"truncated", R"({"hotkey": "Ctrl+Q")", false},
        {"unknown key skipped", R"({"hotkey": "Ctrl+Q", "futureKey": [1, 2]})", true},
        {"surrounding white space", " \n{\"hotkey\": \"Ctrl+Q\"}\n\n", true},
        {"duplicate inside a nested value is not ours", R"({"hotkey": "Ctrl+Q", "x": {"a": 1, "a": 2}})",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = parse_settings_file(c.text);
        ASSERT_EQ(parsed.has_value(), c.usable);
        if (c.usable) {
            EXPECT_EQ(parsed->hotkey, "Ctrl+Q");
        }
    }
}

TEST(SettingsLoad, MissingKeysTakeDefaultsAndBrokenFilesGiveDefaults) {
    TempDir dir;
    FakeCredentialStore credentials;
    // The rate is written as an integer, which a floating-point field accepts, unlike the string
    // "1.5" in the table above.
    write_file(dir.path() / "settings.json", R"({"hotkey": "Ctrl+Q", "rate": 2})");
    Settings loaded = load_settings(dir.path(), credentials);
    EXPECT_EQ(loaded.hotkey, "Ctrl+Q");
    EXPECT_EQ(loaded.rate, 2.0);
    EXPECT_EQ(loaded.snipHotkey, "Ctrl+Alt+Shift");

    // The byte 0xff cannot occur in UTF-8, so the file as a whole is unusable and even the hotkey
    // is given up.
    write_file(dir.path() / "settings.json", "{\"hotkey\": \"Ctrl+\xff\"}");  // not UTF-8
    EXPECT_EQ(load_settings(dir.path(), credentials), default_settings());
    // Without a config directory there is nothing to read, and that counts as defaults, not as an
    // error.
    EXPECT_EQ(load_settings(std::nullopt, credentials), default_settings());
}

TEST(SettingsKey, NeverInTheFileAndMovesFromOldFilesToTheStore) {
    TempDir dir;
    FakeCredentialStore credentials;
    // The key still sits in the file here. Loading takes it from there; the save below puts it in
    // the store and writes the file without it.
    write_file(dir.path() / "settings.json", R"({"elevenApiKey": "sk-old-file"})");

    Settings loaded = load_settings(dir.path(), credentials);
    EXPECT_EQ(loaded.elevenApiKey, "sk-old-file");  // used as loaded until the next save

    ASSERT_TRUE(save_settings_file(dir.path(), credentials, loaded));
    EXPECT_EQ(read_file(dir.path() / "settings.json").find("sk-old-file"), std::string::npos);
    EXPECT_EQ(credentials.read(kCredentialService, kElevenLabsKeyUser), "sk-old-file");
    // The file no longer has the key, so this value can only come from the store.
    EXPECT_EQ(load_settings(dir.path(), credentials).elevenApiKey, "sk-old-file");

    // Deleting the credential and loading again gives an empty key.
    ASSERT_TRUE(credentials.remove(kCredentialService, kElevenLabsKeyUser));
    EXPECT_EQ(load_settings(dir.path(), credentials).elevenApiKey, "");

    // Saving an empty key deletes the credential.
    ASSERT_TRUE(credentials.write(kCredentialService, kElevenLabsKeyUser, "sk-x"));
    loaded.elevenApiKey.clear();
    ASSERT_TRUE(save_settings_file(dir.path(), credentials, loaded));
    // An empty key must remove the entry rather than store an empty string, so has_value is
    // checked, not the text.
    EXPECT_FALSE(credentials.read(kCredentialService, kElevenLabsKeyUser).has_value());
}

TEST(SettingsSave, FailsWithoutConfigDirectoryOrWhereNoFileCanBeMade) {
    FakeCredentialStore credentials;
    auto no_dir = save_settings_file(std::nullopt, credentials, default_settings());
    ASSERT_FALSE(no_dir);
    EXPECT_EQ(no_dir.error(), "No config directory available");

    TempDir dir;
    write_file(dir.path() / "plain-file", "x");
    // The path runs through a regular file, so creating the directory fails and the system's text
    // for that error comes back.
    auto blocked = save_settings_file(dir.path() / "plain-file" / "config", credentials, default_settings());
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), "Not a directory");
}

// Files a user may end up with: each loads as the defaults, and the next save keeps it aside as
// "settings.json.broken" instead of writing over it.
TEST(SettingsSave, AnUnusableFileIsKeptAsideBeforeTheFirstWriteOverIt) {
    // The NUL case gives its length, 21, because a plain C string would end at the NUL after 18
    // characters. The nested case would exhaust the stack of a parser that recurses once per
    // bracket without a limit.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"invalid JSON", R"({"hotkey": "Ctrl+Q")"},
        {"a key twice", R"({"rate": 1.5, "rate": 2})"},
        {"a field of the wrong type", R"({"rate": "fast", "hotkey": "Ctrl+Q"})"},
        {"an empty file", ""},
        {"a NUL byte", std::string("{\"hotkey\": \"Ctrl+Q\0\"}", 21)},
        {"a Latin-1 byte", "{\"hotkey\": \"Ctrl+\xe9\"}"},
        {"nesting 60,000 deep", "{\"hotkey\": " + std::string(60000, '[') + std::string(60000, ']') + "}"},
    };
    for (const auto& [name, contents] : cases) {
        SCOPED_TRACE(name);
        TempDir dir;
        FakeCredentialStore credentials;
        write_file(dir.path() / "settings.json", contents);
        const Settings loaded = load_settings(dir.path(), credentials);
        EXPECT_EQ(loaded, default_settings());

        std::vector<std::string> lines;
        // The save has to find out for itself that the file on disk is unusable: the record passed
        // in is just the defaults and does not say that loading fell back to them.
        ASSERT_TRUE(save_settings_file(dir.path(), credentials, loaded,
                                       [&](std::string_view line) { lines.emplace_back(line); }));
        EXPECT_EQ(read_file(dir.path() / "settings.json.broken"), contents);
        EXPECT_EQ(load_settings(dir.path(), credentials), loaded);
        EXPECT_EQ(lines, std::vector<std::string>{
                             "settings: settings.json could not be used; it is kept as settings.json.broken"});

        // Once the file is good again, saves write over it and leave the kept one alone.
        lines.clear();
        // Now the file is the valid one written by the first save, so no line is reported. Moving
        // it aside as well would overwrite the user's original.
        ASSERT_TRUE(save_settings_file(dir.path(), credentials, default_settings(),
                                       [&](std::string_view line) { lines.emplace_back(line); }));
        EXPECT_TRUE(lines.empty());
        EXPECT_EQ(read_file(dir.path() / "settings.json.broken"), contents);
    }
}

TEST(SettingsSave, OddFilesAreNeverOpenedAndLinksAreReplacedNotWrittenThrough) {
    FakeCredentialStore credentials;
    Settings mine = default_settings();
    mine.hotkey = "Ctrl+Q";

    {
        SCOPED_TRACE("a FIFO: loading must not wait for a writer");
        TempDir dir;
        // Opening a FIFO for reading blocks until a writer opens it, so a load that opens the path
        // first would hang here.
        ASSERT_EQ(::mkfifo((dir.path() / "settings.json").c_str(), 0600), 0);
        EXPECT_EQ(load_settings(dir.path(), credentials), default_settings());
        ASSERT_TRUE(save_settings_file(dir.path(), credentials, mine));
        // Still a FIFO under the new name, which shows it was renamed and not read and copied.
        EXPECT_TRUE(std::filesystem::is_fifo(dir.path() / "settings.json.broken"));
        EXPECT_EQ(load_settings(dir.path(), credentials).hotkey, "Ctrl+Q");
    }
    {
        SCOPED_TRACE("a link to a good file elsewhere");
        TempDir dir;
        write_file(dir.path() / "elsewhere.json", R"({"hotkey": "Ctrl+W"})");
        std::filesystem::create_symlink(dir.path() / "elsewhere.json", dir.path() / "settings.json");
        EXPECT_EQ(load_settings(dir.path(), credentials).hotkey, "Ctrl+W");
        // The load follows the link, but the save puts a new file in the link's place; the target
        // keeps Ctrl+W.
        ASSERT_TRUE(save_settings_file(dir.path(), credentials, mine));
        EXPECT_EQ(read_file(dir.path() / "elsewhere.json"), R"({"hotkey": "Ctrl+W"})");
        EXPECT_FALSE(std::filesystem::is_symlink(dir.path() / "settings.json"));
        EXPECT_EQ(load_settings(dir.path(), credentials).hotkey, "Ctrl+Q");
    }
}

TEST(SettingsSave, WritesAWholePrivateFileAndLeavesNothingElseBehind) {
    TempDir dir;
    FakeCredentialStore credentials;
    const auto config = dir.path() / "fresh" / "com.tarnwick.nelta";
    ASSERT_TRUE(save_settings_file(config, credentials, default_settings()));
    ASSERT_TRUE(save_settings_file(config, credentials, default_settings()));
    namespace fs = std::filesystem;
    // Owner-only: 0700 for the directory, 0600 for the file. The mask drops the set-id and sticky
    // bits from the comparison.
    EXPECT_EQ(fs::status(config).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(config / "settings.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(config)) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"settings.json"});
    EXPECT_EQ(read_file(config / "settings.json"), serialise_settings_file(default_settings()));
}

// save_settings against the live state, with a scripted hotkey registration.
class SaveSettingsTest : public ::testing::Test {
protected:
    // The state must exist before the stub below runs, as it reads the snip hotkey from the live
    // record and gets just the read hotkey as its argument. Saving therefore has to put the new
    // record in place before it registers. The stub logs each attempted pair and rejects "Bad+Key"
    // in either position.
    void SetUp() override {
        fake.app.create_state(default_settings(), std::nullopt);
        fake.app.register_hotkeys = [this](const std::string& read) -> Status {
            const auto snip = fake.app.state().settings.get().snipHotkey;
            registrations.push_back(read + " / " + snip);
            if (read == "Bad+Key" || snip == "Bad+Key") return fail("Invalid hotkey 'Bad+Key': unknown key");
            return {};
        };
        create_bar();
    }
    void create_bar() {
        WindowOptions bar;
        bar.label = "bar";
        bar.visible = false;
        ASSERT_TRUE(fake.shell.create_window(bar));
    }
    std::filesystem::path file() const { return fake.config_dir() / "settings.json"; }

    FakeApp fake;
    std::vector<std::string> registrations;
};

// A changed rate with the same hotkeys must reach the live record, the file and one event, but not
// the registration.
TEST_F(SaveSettingsTest, UnchangedHotkeysAreNotRegisteredAgain) {
    Settings next = default_settings();
    next.rate = 1.5;
    ASSERT_TRUE(save_settings(fake.app, next));
    EXPECT_TRUE(registrations.empty());
    EXPECT_EQ(fake.app.state().settings.get().rate, 1.5);
    EXPECT_EQ(parse_settings_file(read_file(file()))->rate, 1.5);
    const auto events = fake.shell.events("nelta:settings");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["target"], "bar");
    EXPECT_EQ(events[0]["payload"]["rate"], 1.5);
}

TEST_F(SaveSettingsTest, FailedRegistrationRestoresOldHotkeysAndLeavesEverythingElse) {
    ASSERT_TRUE(save_settings_file(fake.config_dir(), fake.credentials, default_settings()));
    const std::string before = read_file(file());

    Settings next = default_settings();
    next.snipHotkey = "Bad+Key";
    // A second, valid change: if the failure were undone for the hotkey alone, the rate would give
    // it away.
    next.rate = 2.5;
    auto saved = save_settings(fake.app, next);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Invalid hotkey 'Bad+Key': unknown key");
    // The new pair was tried, then the old pair registered again.
    EXPECT_EQ(registrations,
              (std::vector<std::string>{"Ctrl+Alt / Bad+Key", "Ctrl+Alt / Ctrl+Alt+Shift"}));
    EXPECT_EQ(fake.app.state().settings.get(), default_settings());
    EXPECT_EQ(read_file(file()), before);
    EXPECT_TRUE(fake.shell.events("nelta:settings").empty());
}

TEST_F(SaveSettingsTest, UnknownKeysFromTheFileAreDroppedAtTheNextSave) {
    // The known key has its default value, so once legacyThing is gone the file must equal the
    // default text.
    write_file(file(), R"({"hotkey": "Ctrl+Alt", "legacyThing": true})");
    Settings loaded = load_settings(fake.config_dir(), fake.credentials);
    ASSERT_TRUE(save_settings(fake.app, loaded));
    EXPECT_EQ(read_file(file()), kDefaultFile);
}

// The window is created first because closing it is part of what is checked; onboarded must be
// true in the live record, the file and the event.
TEST_F(SaveSettingsTest, FinishOnboardingSavesEmitsAndClosesTheWindow) {
    WindowOptions onboarding;
    onboarding.label = "onboarding";
    ASSERT_TRUE(fake.shell.create_window(onboarding));
    ASSERT_TRUE(finish_onboarding(fake.app));
    EXPECT_TRUE(fake.app.state().settings.get().onboarded);
    EXPECT_TRUE(parse_settings_file(read_file(file()))->onboarded);
    EXPECT_EQ(fake.shell.events("nelta:settings").at(0)["payload"]["onboarded"], true);
    EXPECT_FALSE(fake.shell.window_exists("onboarding"));
}

TEST_F(SaveSettingsTest, LaunchAtLoginChangesNothingWhenTheLoginItemFails) {
    // Turns the default true to false first, so that a wrongly kept true would show after the
    // failed call.
    ASSERT_TRUE(set_launch_at_login(fake.app, false));
    EXPECT_EQ(fake.shell.login_item(), false);
    EXPECT_FALSE(parse_settings_file(read_file(file()))->launchAtLogin);

    fake.shell.fail_login_item("autostart entry not writable");
    auto failed = set_launch_at_login(fake.app, true);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "autostart entry not writable");
    EXPECT_FALSE(fake.app.state().settings.get().launchAtLogin);
    EXPECT_FALSE(parse_settings_file(read_file(file()))->launchAtLogin);
}

// The file cannot be written, so the live rate must stay at 1.0 instead of running ahead of the
// disk.
TEST(SettingsCommandsNoConfigDir, SaveFailsAndLiveRecordKeepsItsValue) {
    FakeApp fake(/*with_config_dir=*/false);
    fake.app.create_state(default_settings(), std::nullopt);
    Settings next = default_settings();
    next.rate = 2.0;
    auto saved = save_settings(fake.app, next);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "No config directory available");
    EXPECT_EQ(fake.app.state().settings.get().rate, 1.0);
}

// The views take the defaults from get_settings {"defaults": true}, so that answer must be the
// defaults whatever the live record holds, and the plain answer must stay the live record.
TEST(GetSettingsCommand, AnswersTheLiveRecordOrTheDefaults) {
    FakeApp fake;
    Settings live = default_settings();
    // Three fields differ from the defaults, so the two expected answers cannot be the same text
    // by chance.
    live.hotkey = "Ctrl+Q";
    live.elevenModelId = "eleven_turbo_v2_5";
    live.rate = 1.4;
    fake.app.create_state(live, std::nullopt);
    CommandRegistry registry;
    register_settings_commands(registry);

    const std::string live_json = settings_to_json(live).dump();
    const std::string defaults_json = settings_to_json(default_settings()).dump();
    struct Case {
        const char* name;
        Json args;
        std::string answer;  // the answer's text; empty when the call fails with `error`
        std::string error;
    };
    const Case cases[] = {
        {"no arguments", Json::object(), live_json, ""},
        {"defaults false", {{"defaults", false}}, live_json, ""},
        {"defaults null, as if left out", {{"defaults", nullptr}}, live_json, ""},
        {"defaults true", {{"defaults", true}}, defaults_json, ""},
        {"defaults not a boolean", {{"defaults", "yes"}}, "",
         "command get_settings: argument `defaults` must be a boolean"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Empty means the callback has not run, which a failed Result alone could not tell apart.
        // The value is filled inside dispatch, so it can be checked right after.
        std::optional<Result<Json>> answer;
        registry.dispatch(fake.app, "get_settings", c.args, "bar", {},
                          [&](const Result<Json>& r) { answer.emplace(r); });
        ASSERT_TRUE(answer.has_value()) << "an inline command answers before dispatch returns";
        if (c.error.empty()) {
            ASSERT_TRUE(*answer) << answer->error();
            EXPECT_EQ((*answer)->dump(), c.answer);  // dump compares the key order too
        } else {
            ASSERT_FALSE(*answer);
            EXPECT_EQ(answer->error(), c.error);
        }
    }
}

}  // namespace
}  // namespace nelta
