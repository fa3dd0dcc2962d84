/*
 * Converts the settings record to and from JSON and keeps it on disk, with one table of fields
 * driving both directions. Loading starts from the defaults and replaces them with the file's
 * record only when the whole file passes its checks; the credential store is then asked for the
 * key. Saving runs in a fixed order: an unusable file is moved aside, the new text replaces the
 * settings file, and only then is the key written to or removed from the store.
 */
#include "core/settings.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>
#include <variant>

#include "platform/credential_store.h"
#include "util/files.h"
#include "util/unicode.h"

namespace nelta {
namespace {

using Field = std::variant<std::string Settings::*, bool Settings::*, double Settings::*>;

// Ties a JSON key to a member of one of three types. A field left out of the table is neither
// saved nor loaded. A fourth type needs its own branch in both visitors, because the last branch
// in settings_from_json() takes whatever is left for a number.
struct FieldSpec {
    const char* key;
    Field member;
};

// The fields in file order; every conversion walks this table so order and types live in one place.
const FieldSpec kFields[] = {
    {"hotkey", &Settings::hotkey},
    {"provider", &Settings::provider},
    {"rate", &Settings::rate},
    {"webVoice", &Settings::webVoice},
    {"elevenApiKey", &Settings::elevenApiKey},
    {"elevenVoiceId", &Settings::elevenVoiceId},
    {"elevenModelId", &Settings::elevenModelId},
    {"autoHide", &Settings::autoHide},
    {"keepHistory", &Settings::keepHistory},
    {"launchAtLogin", &Settings::launchAtLogin},
    {"telemetry", &Settings::telemetry},
    {"onboarded", &Settings::onboarded},
    {"installId", &Settings::installId},
    {"accountEmail", &Settings::accountEmail},
    {"cachedPlan", &Settings::cachedPlan},
    {"duckAudio", &Settings::duckAudio},
    {"translateTo", &Settings::translateTo},
    {"translateEngine", &Settings::translateEngine},
    {"matchVoice", &Settings::matchVoice},
    {"snipHotkey", &Settings::snipHotkey},
    {"skipEmoji", &Settings::skipEmoji},
    {"hadAccessibility", &Settings::hadAccessibility},
};

}  // namespace

// Start from this and not from a plain Settings{}, whose hotkey, provider and other strings are
// empty. These values also fill in keys an older file lacks; a saved file names every field in the
// table, so a default changed here does not reach it.
Settings default_settings() {
    Settings s;
    s.hotkey = "Ctrl+Alt";
    s.provider = "nelta";
    s.rate = 1.0;
    s.elevenVoiceId = "EXAVITQu4vr4xnSDxMaL";
    s.elevenModelId = "eleven_flash_v2_5";
    s.autoHide = true;
    s.keepHistory = true;
    s.launchAtLogin = true;
    s.telemetry = true;
    s.onboarded = false;
    s.cachedPlan = "free";
    s.duckAudio = false;
    s.translateEngine = "fast";
    s.matchVoice = true;
    s.snipHotkey = "Ctrl+Alt+Shift";
    s.skipEmoji = true;
    s.hadAccessibility = false;
    return s;
}

Json settings_to_json(const Settings& settings) {
    Json out = Json::object();
    for (const auto& field : kFields) {
        std::visit(
            [&](auto member) {
                const auto& value = settings.*member;
                if constexpr (std::is_same_v<std::decay_t<decltype(value)>, double>) {
                    // JSON has no infinity or NaN, so such a value has to become null.
                    out[field.key] = std::isfinite(value) ? Json(value) : Json(nullptr);
                } else {
                    out[field.key] = value;
                }
            },
            field.member);
    }
    return out;
}

Result<Settings> settings_from_json(const Json& object) {
    if (!object.is_object()) return fail("settings must be an object");
    // A key missing from the object keeps the value set here.
    Settings settings = default_settings();
    for (const auto& field : kFields) {
        auto it = object.find(field.key);
        if (it == object.end()) continue;
        const Json& value = *it;
        bool typed = true;
        std::visit(
            [&](auto member) {
                using T = std::decay_t<decltype(settings.*member)>;
                if constexpr (std::is_same_v<T, std::string>) {
                    typed = value.is_string();
                    if (typed) settings.*member = value.get<std::string>();
                } else if constexpr (std::is_same_v<T, bool>) {
                    typed = value.is_boolean();
                    if (typed) settings.*member = value.get<bool>();
                } else {
                    // Whole numbers count as well, so a rate written as 1 loads as 1.0.
                    typed = value.is_number();
                    if (typed) settings.*member = value.get<double>();
                }
            },
            field.member);
        // The first mismatch in table order ends the conversion, and no partly filled record is
        // returned. A null counts as a wrong type, not as a missing key: "webVoice": null fails.
        if (!typed) return fail(std::string("settings field ") + field.key + " has the wrong type");
    }
    return settings;
}

std::optional<Settings> parse_settings_file(std::string_view text) {
    // Checked ahead of the parser, so text nested too deeply is refused before any of it is
    // parsed.
    if (!json_depth_within(text)) return std::nullopt;
    // The parser keeps the last of two equal keys; a file that names a key twice is refused
    // instead, so the callback tracks the top level's keys.
    bool duplicate = false;
    std::set<std::string> seen;
    const Json::parser_callback_t track_keys = [&](int depth, Json::parse_event_t event,
                                                    Json& parsed) {
        // Depth 1 is the top-level object; the same key in two nested objects is no duplicate. The
        // key arrives decoded, so two spellings of it with different escapes count as equal.
        // Unknown keys are tracked too, although settings_from_json() skips them.
        if (event == Json::parse_event_t::key && depth == 1) {
            if (!seen.insert(parsed.get<std::string>()).second) duplicate = true;
        }
        return true;
    };
    Json parsed = Json::parse(text.begin(), text.end(), track_keys, /*allow_exceptions=*/false);
    // With exceptions off, malformed text comes back as a discarded value, which has to be tested
    // before the value is used.
    if (parsed.is_discarded() || duplicate || !parsed.is_object()) return std::nullopt;
    auto settings = settings_from_json(parsed);
    if (!settings) return std::nullopt;
    return std::move(settings).value();
}

// Works on a copy, so the caller's record keeps its key. The field itself stays in the file as an
// empty string.
std::string serialise_settings_file(const Settings& settings) {
    Settings without_key = settings;
    without_key.elevenApiKey.clear();
    return settings_to_json(without_key).dump(2);
}

namespace {

constexpr const char* kSettingsFile = "settings.json";
constexpr const char* kBrokenSettingsFile = "settings.json.broken";

// A missing file and a broken one both give none; saving tells them apart with
// unusable_file_in_the_way().
std::optional<Settings> read_settings_file(const std::filesystem::path& path) {
    const auto contents = read_regular_file(path);
    if (!contents || !is_valid_utf8(*contents)) return std::nullopt;
    return parse_settings_file(*contents);
}

// Something is at the settings path, but it is not a settings file the program can use.
bool unusable_file_in_the_way(const std::filesystem::path& path) {
    std::error_code ec;
    // The status of the link itself is asked for, so a link to a missing target still counts as
    // something in the way.
    const auto status = std::filesystem::symlink_status(path, ec);
    if (ec || !std::filesystem::exists(status)) return false;
    // Uses the loader's own test, so a file is moved aside exactly when loading would have passed
    // it over for the defaults.
    return !read_settings_file(path).has_value();
}

}  // namespace

Settings load_settings(const std::optional<std::filesystem::path>& config_dir,
                       CredentialStore& credentials) {
    Settings settings = default_settings();
    if (config_dir) {
        // One bad field costs the whole file: the record is taken complete or not at all.
        if (auto parsed = read_settings_file(*config_dir / kSettingsFile)) settings = *parsed;
    }
    // A key still in an old file is used as loaded; the store's value wins when it has one.
    if (auto stored = credentials.read(kCredentialService, kElevenLabsKeyUser)) {
        // Without a stored value, a key from an old file stays in the record, and the next save
        // moves it to the store.
        settings.elevenApiKey = *stored;
    }
    return settings;
}

Status save_settings_file(const std::optional<std::filesystem::path>& config_dir,
                          CredentialStore& credentials, const Settings& settings,
                          const std::function<void(std::string_view)>& log) {
    if (!config_dir) return fail("No config directory available");
    create_private_directories(*config_dir);

    const auto path = *config_dir / kSettingsFile;
    // The user's record must not vanish under the defaults because one byte of it is off: the
    // unusable file is kept for them (a FIFO or a link is moved, never opened for writing).
    if (unusable_file_in_the_way(path)) {
        std::error_code ec;
        // The rename takes the place of an earlier "settings.json.broken", so only the latest one
        // is kept. A failure here is only logged and the save goes on.
        std::filesystem::rename(path, *config_dir / kBrokenSettingsFile, ec);
        if (log) {
            log(ec ? "settings: settings.json could not be used and could not be kept aside: " + ec.message()
                   : std::string("settings: settings.json could not be used; it is kept as settings.json.broken"));
        }
    }
    // Returning here leaves the credential store untouched, so a failed save does not change the
    // stored key.
    if (auto written = replace_file(path, serialise_settings_file(settings)); !written) return written;

    // The store may be locked or absent; the key then lives only in memory for this run.
    if (settings.elevenApiKey.empty()) {
        (void)credentials.remove(kCredentialService, kElevenLabsKeyUser);
    } else {
        (void)credentials.write(kCredentialService, kElevenLabsKeyUser, settings.elevenApiKey);
    }
    // Success speaks for the file alone; the results of the store calls are dropped.
    return {};
}

}  // namespace nelta
