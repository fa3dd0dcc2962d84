// The settings' defaults as the views use them. The core owns them: get_settings with
// {defaults: true} answers the record a fresh install starts from, a view asks for it once
// (loadSettingsDefaults) and reads it through settingsDefaults().
//
// FIRST_PAINT_DEFAULTS stand in until the core has answered, or when it cannot. They are the only
// place in the views where a default value is written out; they must equal the core's, which
// tests/views/unit/defaults.test.mjs checks against the core itself.

export const FIRST_PAINT_DEFAULTS = Object.freeze({
    hotkey: "Ctrl+Alt",
    provider: "nelta",
    rate: 1,
    webVoice: "",
    elevenVoiceId: "EXAVITQu4vr4xnSDxMaL",
    elevenModelId: "eleven_flash_v2_5",
    autoHide: true,
    translateTo: "",
    translateEngine: "fast",
    matchVoice: true,
    skipEmoji: true,
});

const isRecord = (value) => !!value && typeof value === "object" && !Array.isArray(value);

let current = FIRST_PAINT_DEFAULTS;
let asked = null;

// The core's defaults once it has answered, until then the first-paint ones.
export const settingsDefaults = () => current;

// Asks the core for its defaults, once per page; resolves to settingsDefaults() after the answer.
// A core that cannot answer leaves the first-paint ones in place.
export function loadSettingsDefaults(invoke) {
    asked ??= Promise.resolve()
        .then(() => invoke("get_settings", { defaults: true }))
        .then(
            (answer) => {
                if (isRecord(answer)) current = Object.freeze({ ...FIRST_PAINT_DEFAULTS, ...answer });
                return current;
            },
            () => current,
        );
    return asked;
}

// A settings record with the defaults under it, for records that lack fields (or are no record).
export function withDefaults(record) {
    return isRecord(record) ? { ...current, ...record } : { ...current };
}
