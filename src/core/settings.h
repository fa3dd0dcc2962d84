// The record of user choices: its fields and defaults, the "settings.json" file, and the key
// that lives in the credential store instead of the file.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "util/json.h"
#include "util/result.h"

namespace nelta {

class CredentialStore;

inline constexpr const char* kCredentialService = "ai.nelta.app";
inline constexpr const char* kElevenLabsKeyUser = "elevenlabs-api-key";

struct Settings {
    std::string hotkey;
    std::string provider;
    double rate = 1.0;
    std::string webVoice;
    std::string elevenApiKey;
    std::string elevenVoiceId;
    std::string elevenModelId;
    bool autoHide = true;
    bool keepHistory = true;
    bool launchAtLogin = true;
    bool telemetry = true;
    bool onboarded = false;
    std::string installId;
    std::string accountEmail;
    std::string cachedPlan;
    bool duckAudio = false;
    std::string translateTo;
    std::string translateEngine;
    bool matchVoice = true;
    std::string snipHotkey;
    bool skipEmoji = true;
    bool hadAccessibility = false;

    bool operator==(const Settings&) const = default;
};

Settings default_settings();

// The record as JSON in field order (a non-finite rate becomes null).
Json settings_to_json(const Settings& settings);

// Builds a record from a JSON object: missing keys take their defaults, unknown keys are skipped,
// a key of the wrong type fails naming the key.
Result<Settings> settings_from_json(const Json& object);

// Parses the text of a settings file; none when it is not usable (malformed, a wrong type, a key
// present twice, not an object).
std::optional<Settings> parse_settings_file(std::string_view text);

// The file's text: two-space pretty print in field order, no trailing newline, with an empty key.
std::string serialise_settings_file(const Settings& settings);

// Reads "settings.json" from the config directory and applies the credential rule; the defaults
// when anything is wrong.
Settings load_settings(const std::optional<std::filesystem::path>& config_dir,
                       CredentialStore& credentials);

// Writes the file (never with the key) and moves the key into the credential store (an empty key
// deletes the credential). Fails with "No config directory available" or the system's text, and
// then leaves the old file as it was. A file in the way that could not be loaded is first kept as
// "settings.json.broken"; `log` hears about it.
Status save_settings_file(const std::optional<std::filesystem::path>& config_dir,
                          CredentialStore& credentials, const Settings& settings,
                          const std::function<void(std::string_view)>& log = nullptr);

}  // namespace nelta
