// Voice tables and the choice of a voice for a read. Voice ids are ids the speech services accept.

import { settingsDefaults } from "./defaults.js";
import { findLanguage, LANGUAGES } from "./languages.js";

export const ENGLISH_VOICES = Object.freeze([
    { id: "EXAVITQu4vr4xnSDxMaL", name: "Sarah", note: "soft, American" },
    { id: "FGY2WhTYpPnrIDTdsKH5", name: "Laura", note: "upbeat, American" },
    { id: "Xb7hH8MSUJpSbSDYk0k2", name: "Alice", note: "clear, British" },
    { id: "XrExE9yKIg1WjnnlVkGX", name: "Matilda", note: "warm, American" },
    { id: "cgSgspJ2msm6clMCkdW9", name: "Jessica", note: "bright, American" },
    { id: "pFZP5JQG7iQjIQuC4Bku", name: "Lily", note: "warm, British" },
    { id: "IKne3meq5aSn9XLyUdCD", name: "Charlie", note: "relaxed, Australian" },
    { id: "JBFqnCBsd6RMkjVDRZzb", name: "George", note: "warm, British" },
    { id: "nPczCjzI2devNBz1zQrb", name: "Brian", note: "deep, American" },
    { id: "onwK4e9ZLuTAKqWW03F9", name: "Daniel", note: "steady, British" },
]);

// Multilingual voices of the main speech model; each language lists two of each, females first.
const FEMALE = [
    ["EXAVITQu4vr4xnSDxMaL", "Sarah"],
    ["FGY2WhTYpPnrIDTdsKH5", "Laura"],
    ["Xb7hH8MSUJpSbSDYk0k2", "Alice"],
    ["XrExE9yKIg1WjnnlVkGX", "Matilda"],
    ["cgSgspJ2msm6clMCkdW9", "Jessica"],
    ["pFZP5JQG7iQjIQuC4Bku", "Lily"],
    ["XB0fDUnXU5powFXDhCwa", "Charlotte"],
    ["9BWtsMINqrJLrRacOk9x", "Aria"],
];
const MALE = [
    ["CwhRBWXzGAHq8TQ4Fs17", "Roger"],
    ["IKne3meq5aSn9XLyUdCD", "Charlie"],
    ["JBFqnCBsd6RMkjVDRZzb", "George"],
    ["N2lVS1w4EtoT3dr4eOWO", "Callum"],
    ["TX3LPaxmHKxFdv7VOQHJ", "Liam"],
    ["bIHbv24MWmeRgasZH58o", "Will"],
    ["cjVigY5qzO86Huf0OWal", "Eric"],
    ["iP95p4xoKVk53GoZ742B", "Chris"],
    ["nPczCjzI2devNBz1zQrb", "Brian"],
    ["onwK4e9ZLuTAKqWW03F9", "Daniel"],
];
const ACCENTS = {
    es: ["standard", "latin american"],
    fr: ["parisian", "standard"],
    pt: ["brazilian", "european"],
    zh: ["mandarin", "standard"],
    ar: ["modern standard", "standard"],
};

function elevenVoices(index, code) {
    const accents = ACCENTS[code] ?? ["standard", "standard"];
    const voice = ([id, name], gender, n) => ({ id, name, accent: accents[n], gender });
    return [
        voice(FEMALE[(2 * index) % FEMALE.length], "female", 0),
        voice(FEMALE[(2 * index + 1) % FEMALE.length], "female", 1),
        voice(MALE[(2 * index) % MALE.length], "male", 0),
        voice(MALE[(2 * index + 1) % MALE.length], "male", 1),
    ];
}

export const ELEVEN_VOICES = Object.freeze(
    Object.fromEntries(
        LANGUAGES.filter((language) => language.fast && language.code !== "en").map((language, i) => [
            language.code,
            { name: language.name, voices: elevenVoices(i, language.code) },
        ]),
    ),
);

// Languages the main model does not speak, served by Google voices: [region, [name, gender]...].
const GOOGLE = {
    he: ["he-IL", ["Wavenet-A", "female"], ["Wavenet-C", "female"], ["Wavenet-B", "male"], ["Wavenet-D", "male"]],
    af: ["af-ZA", ["Standard-A", "female"]],
    bn: ["bn-IN", ["Wavenet-A", "female"], ["Wavenet-C", "female"], ["Wavenet-B", "male"], ["Wavenet-D", "male"]],
    ca: ["ca-ES", ["Standard-A", "female"], ["Standard-B", "male"]],
    et: ["et-EE", ["Standard-A", "male"]],
    gl: ["gl-ES", ["Standard-A", "female"], ["Standard-B", "male"]],
    gu: ["gu-IN", ["Wavenet-A", "female"], ["Wavenet-C", "female"], ["Wavenet-B", "male"], ["Wavenet-D", "male"]],
    is: ["is-IS", ["Standard-A", "female"]],
    kn: ["kn-IN", ["Wavenet-A", "female"], ["Wavenet-C", "female"], ["Wavenet-B", "male"], ["Wavenet-D", "male"]],
    lv: ["lv-LV", ["Standard-A", "male"]],
    lt: ["lt-LT", ["Standard-A", "male"]],
    ml: ["ml-IN", ["Wavenet-A", "female"], ["Wavenet-C", "female"], ["Wavenet-B", "male"], ["Wavenet-D", "male"]],
    mr: ["mr-IN", ["Wavenet-A", "female"], ["Wavenet-C", "female"], ["Wavenet-B", "male"]],
    pa: ["pa-IN", ["Wavenet-A", "female"], ["Wavenet-C", "female"], ["Wavenet-B", "male"], ["Wavenet-D", "male"]],
    sr: ["sr-RS", ["Standard-A", "female"]],
    te: ["te-IN", ["Standard-A", "female"], ["Standard-C", "female"], ["Standard-B", "male"], ["Standard-D", "male"]],
    th: ["th-TH", ["Standard-A", "female"], ["Neural2-C", "female"]],
    ur: ["ur-IN", ["Wavenet-A", "female"], ["Standard-A", "female"], ["Wavenet-B", "male"]],
};

export const GOOGLE_VOICES = Object.freeze(
    Object.fromEntries(
        Object.entries(GOOGLE).map(([code, [region, ...voices]]) => [
            code,
            {
                region,
                voices: voices.map(([name, gender]) => ({
                    id: `google:${region}-${name}`,
                    name: name.replace("-", " "),
                    accent: "Google",
                    gender,
                })),
            },
        ]),
    ),
);

// The voice table entry for a language: the main model's voices first, then Google's.
export function voicesFor(code) {
    return ELEVEN_VOICES[code]?.voices ?? GOOGLE_VOICES[code]?.voices ?? null;
}

// Picks the voice of a read of the "nelta" engine. With matching on, a language other than English
// that has voices gets the chosen voice when it is one of them, else its first female voice;
// everything else keeps the chosen voice when it is an English one, else the default voice (the
// core's).
export function chooseVoice({ engine, matchVoice, translating, spoken, elevenVoiceId }) {
    if (engine !== "nelta" || !matchVoice || translating) return elevenVoiceId;
    const voices = spoken && spoken !== "en" && findLanguage(spoken) ? voicesFor(spoken) : null;
    if (voices) {
        if (voices.some((voice) => voice.id === elevenVoiceId)) return elevenVoiceId;
        return (voices.find((voice) => voice.gender === "female") ?? voices[0]).id;
    }
    return ENGLISH_VOICES.some((voice) => voice.id === elevenVoiceId) ? elevenVoiceId : settingsDefaults().elevenVoiceId;
}
