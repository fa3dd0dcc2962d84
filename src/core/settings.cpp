#include "core/settings.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>
#include <variant>

#include "core/util/unicode.h"
#include "platform/credential_store.h"

namespace nelta {
namespace {

using Field = std::variant<std::string Settings::*, bool Settings::*, double Settings::*>;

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
                    typed = value.is_number();
                    if (typed) settings.*member = value.get<double>();
                }
            },
            field.member);
        if (!typed) return fail(std::string("settings field ") + field.key + " has the wrong type");
    }
    return settings;
}

std::optional<Settings> parse_settings_file(std::string_view text) {
    // The parser keeps the last of two equal keys; a file that names a key twice is refused
    // instead, so the callback tracks the top level's keys.
    bool duplicate = false;
    std::set<std::string> seen;
    const Json::parser_callback_t track_keys = [&](int depth, Json::parse_event_t event,
                                                    Json& parsed) {
        if (event == Json::parse_event_t::key && depth == 1) {
            if (!seen.insert(parsed.get<std::string>()).second) duplicate = true;
        }
        return true;
    };
    Json parsed = Json::parse(text.begin(), text.end(), track_keys, /*allow_exceptions=*/false);
    if (parsed.is_discarded() || duplicate || !parsed.is_object()) return std::nullopt;
    auto settings = settings_from_json(parsed);
    if (!settings) return std::nullopt;
    return std::move(settings).value();
}

std::string serialise_settings_file(const Settings& settings) {
    Settings without_key = settings;
    without_key.elevenApiKey.clear();
    return settings_to_json(without_key).dump(2);
}

Settings load_settings(const std::optional<std::filesystem::path>& config_dir,
                       CredentialStore& credentials) {
    Settings settings = default_settings();
    if (config_dir) {
        std::ifstream in(*config_dir / "settings.json", std::ios::binary);
        if (in) {
            std::ostringstream text;
            text << in.rdbuf();
            const std::string contents = text.str();
            if (is_valid_utf8(contents)) {
                if (auto parsed = parse_settings_file(contents)) settings = *parsed;
            }
        }
    }
    // A key still in an old file is used as loaded; the store's value wins when it has one.
    if (auto stored = credentials.read(kCredentialService, kElevenLabsKeyUser)) {
        settings.elevenApiKey = *stored;
    }
    return settings;
}

Status save_settings_file(const std::optional<std::filesystem::path>& config_dir,
                          CredentialStore& credentials, const Settings& settings) {
    if (!config_dir) return fail("No config directory available");
    std::error_code ec;
    std::filesystem::create_directories(*config_dir, ec);

    const std::string text = serialise_settings_file(settings);
    const auto path = *config_dir / "settings.json";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return fail(std::strerror(errno));
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) return fail(std::strerror(errno));

    // The store may be locked or absent; the key then lives only in memory for this run.
    if (settings.elevenApiKey.empty()) {
        (void)credentials.remove(kCredentialService, kElevenLabsKeyUser);
    } else {
        (void)credentials.write(kCredentialService, kElevenLabsKeyUser, settings.elevenApiKey);
    }
    return {};
}

}  // namespace nelta
