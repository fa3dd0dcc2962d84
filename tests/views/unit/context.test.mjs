import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { readContext } from "../../../views/js/context.js";
import { FIRST_PAINT_DEFAULTS } from "../../../views/js/defaults.js";
import { detectLanguage } from "../../../views/js/detect.js";
import { chooseVoice, ELEVEN_VOICES, ENGLISH_VOICES, GOOGLE_VOICES } from "../../../views/js/voices.js";

// No core answers here: the default voice is the views' first-paint one.
const DEFAULT_VOICE = FIRST_PAINT_DEFAULTS.elevenVoiceId;

const settings = {
    provider: "nelta",
    skipEmoji: true,
    translateTo: "",
    matchVoice: true,
    elevenVoiceId: DEFAULT_VOICE,
    webVoice: "Samantha",
};

describe("language detection", () => {
    const refuse = () => assert.fail("the n-gram detector must not be asked");
    const scripts = [
        ["Greek", "Η γρήγορη καφέ αλεπού πηδά πάνω από τον σκύλο", "el"],
        ["Hebrew", "שלום לכולם, מה שלומכם היום?", "he"],
        ["Japanese kana with some kanji", "これはとてもおもしろい本です", "ja"],
        ["Korean", "안녕하세요 오늘 날씨가 좋네요", "ko"],
        ["Thai", "สวัสดีครับ วันนี้อากาศดีมาก", "th"],
        ["Tamil before the n-gram detector", "இது ஒரு சோதனை வாக்கியம் ஆகும்", "ta"],
    ];
    for (const [name, text, code] of scripts) {
        test(`${name} by script`, () => assert.equal(detectLanguage(text, refuse), code));
    }

    test("Greek needs more than half of the letters", () => {
        let asked = false;
        detectLanguage("Greek words like αλεπού appear here", () => {
            asked = true;
            return "en";
        });
        assert.ok(asked);
    });

    test("fewer than 12 characters: no language", () => {
        assert.equal(detectLanguage("  Hello you  ", refuse), null);
    });

    test("aliases map to the list's codes; unknown codes give none", () => {
        const cases = [["nb", "no"], ["nn", "no"], ["tl", "fil"], ["iw", "he"], ["de", "de"], ["xx", null], ["", null]];
        for (const [guess, expected] of cases) assert.equal(detectLanguage("long enough text here", () => guess), expected);
    });

    test("the real detector names common languages", () => {
        const cases = [
            ["Der schnelle braune Fuchs springt über den faulen Hund.", "de"],
            ["Le renard brun rapide saute par-dessus le chien paresseux.", "fr"],
            ["The quick brown fox jumps over the lazy dog again and again.", "en"],
        ];
        for (const [text, code] of cases) assert.equal(detectLanguage(text), code);
    });
});

describe("voice tables", () => {
    test("each main-model language has two female then two male voices", () => {
        assert.equal(Object.keys(ELEVEN_VOICES).length, 31);
        for (const [code, entry] of Object.entries(ELEVEN_VOICES)) {
            assert.deepEqual(entry.voices.map((v) => v.gender), ["female", "female", "male", "male"], code);
            assert.ok(entry.name);
        }
    });

    test("Google voices: 18 languages, 46 voices, ids with their prefix", () => {
        const voices = Object.values(GOOGLE_VOICES).flatMap((entry) => entry.voices);
        assert.equal(Object.keys(GOOGLE_VOICES).length, 18);
        assert.equal(voices.length, 46);
        for (const voice of voices) {
            assert.match(voice.id, /^google:[a-z]{2}-[A-Z]{2}-/);
            assert.equal(voice.accent, "Google");
        }
        assert.equal(GOOGLE_VOICES.he.voices[0].id, "google:he-IL-Wavenet-A");
        assert.equal(GOOGLE_VOICES.he.voices[0].name, "Wavenet A");
    });

    test("ten English voices, the default first", () => {
        assert.equal(ENGLISH_VOICES.length, 10);
        assert.equal(ENGLISH_VOICES[0].id, "EXAVITQu4vr4xnSDxMaL");
    });
});

describe("voice choice", () => {
    const german = ELEVEN_VOICES.de.voices;
    const base = { engine: "nelta", matchVoice: true, translating: false };
    const custom = "customVoiceId12345";
    const cases = [
        ["German text keeps a German choice", { spoken: "de", elevenVoiceId: german[2].id }, german[2].id],
        ["German text gets the first female German voice", { spoken: "de", elevenVoiceId: custom }, german[0].id],
        ["Hebrew text gets a Google voice", { spoken: "he", elevenVoiceId: custom }, "google:he-IL-Wavenet-A"],
        ["English keeps an English choice", { spoken: "en", elevenVoiceId: ENGLISH_VOICES[3].id }, ENGLISH_VOICES[3].id],
        ["English falls back to the default", { spoken: "en", elevenVoiceId: custom }, DEFAULT_VOICE],
        ["no language falls back to the default", { spoken: "", elevenVoiceId: custom }, DEFAULT_VOICE],
        ["a language without voices falls back to the default", { spoken: "cy", elevenVoiceId: custom }, DEFAULT_VOICE],
        ["matching off keeps the choice", { spoken: "de", elevenVoiceId: custom, matchVoice: false }, custom],
        ["translating keeps the choice", { spoken: "de", elevenVoiceId: custom, translating: true }, custom],
        ["other engines keep the choice", { spoken: "de", elevenVoiceId: custom, engine: "elevenlabs" }, custom],
    ];
    for (const [name, args, expected] of cases) {
        test(name, () => assert.equal(chooseVoice({ ...base, ...args }), expected));
    }
});

describe("read context", () => {
    const german = "Das ist ein ganz normaler deutscher Satz über das Wetter.";

    test("fields in order for a German read", () => {
        const context = readContext(`  ${german} 🙂 `, settings);
        assert.deepEqual(Object.keys(context), ["prepared", "engine", "detected", "target", "spoken", "voice"]);
        assert.equal(context.prepared, german);
        assert.equal(context.detected, "de");
        assert.equal(context.target, null);
        assert.equal(context.spoken, "de");
        assert.equal(context.voice, ELEVEN_VOICES.de.voices[0].id);
    });

    test("an 11-character text has no language and an English voice", () => {
        const context = readContext("Hallo Welt!", { ...settings, elevenVoiceId: "someoneElse" });
        assert.equal(context.detected, "");
        assert.equal(context.voice, DEFAULT_VOICE);
        assert.equal(readContext("Hallo Welt!", { ...settings, elevenVoiceId: ENGLISH_VOICES[5].id }).voice, ENGLISH_VOICES[5].id);
    });

    test("translation: target and spoken language, the voice unchanged", () => {
        const context = readContext(german, { ...settings, translateTo: "fr", elevenVoiceId: "mine" });
        assert.equal(context.target.code, "fr");
        assert.equal(context.spoken, "fr");
        assert.equal(context.voice, "mine");
    });

    test("no translation into the detected language, nor for other engines", () => {
        assert.equal(readContext(german, { ...settings, translateTo: "de" }).target, null);
        assert.equal(readContext(german, { ...settings, translateTo: "fr" }, "elevenlabs").target, null);
    });

    test("an override engine wins; the system voice uses its own setting", () => {
        const context = readContext(german, settings, "webspeech");
        assert.equal(context.engine, "webspeech");
        assert.equal(context.voice, "Samantha");
    });
});
