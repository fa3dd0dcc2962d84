// The Settings tab's logic: the hotkey recorder's keys, and the account, voice and language figures.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { FIRST_PAINT_DEFAULTS } from "../../../views/js/defaults.js";
import { newRecording, recordKey } from "../../../views/js/hotkey-keys.js";
import {
    languageOptions,
    modelSize,
    planNote,
    providerChips,
    usageLine,
    usagePercent,
    voiceForLanguage,
    voiceGroups,
    voiceHint,
} from "../../../views/js/settings-model.js";
import { ELEVEN_VOICES, GOOGLE_VOICES } from "../../../views/js/voices.js";

// No core answers here: the default voice is the views' first-paint one.
const DEFAULT_VOICE = FIRST_PAINT_DEFAULTS.elevenVoiceId;

const KEYS = {
    Ctrl: { key: "Control", code: "ControlLeft" },
    Alt: { key: "Alt", code: "AltLeft" },
    Shift: { key: "Shift", code: "ShiftLeft" },
    Super: { key: "Meta", code: "MetaLeft" },
    Q: { key: "q", code: "KeyQ" },
    Space: { key: " ", code: "Space" },
    F5: { key: "F5", code: "F5" },
    Esc: { key: "Escape", code: "Escape" },
    One: { key: "!", code: "Digit1" },
    Up: { key: "ArrowUp", code: "ArrowUp" },
    Slash: { key: "/", code: "Slash" },
    A: { key: "a", code: "KeyA" },
    CapsLock: { key: "CapsLock", code: "CapsLock" },
};

// Plays "+Ctrl" (press) and "-Ctrl" (release) steps; returns the last result and what was shown.
function play(steps) {
    const recording = newRecording();
    let result = { done: false };
    const shown = [];
    for (const step of steps.split(" ")) {
        const type = step[0] === "+" ? "keydown" : "keyup";
        result = recordKey(recording, { type, ...KEYS[step.slice(1)] });
        shown.push(recording.shown);
        if (result.done) break;
    }
    return { ...result, shown };
}

describe("hotkey recorder", () => {
    test("what a sequence of keys records", () => {
        for (const [steps, hotkey] of [
            ["+Ctrl +Alt -Alt -Ctrl", "Ctrl+Alt"],
            ["+Alt +Ctrl -Ctrl -Alt", "Ctrl+Alt"],
            ["+Ctrl +Alt +Shift -Shift -Alt -Ctrl", "Ctrl+Alt+Shift"],
            ["+Super +Alt -Super -Alt", "Alt+Super"],
            ["+Ctrl +Space", "Ctrl+Space"],
            ["+F5", "F5"],
            ["+Shift +One", "Shift+1"],
            ["+Ctrl +Shift +Up", "Ctrl+Shift+Up"],
            ["+Alt +Slash", "Alt+/"],
            // A key between the modifiers spoils the chord; the next chord still counts.
            ["+Ctrl +CapsLock +Alt -Alt -Ctrl -CapsLock +Ctrl +Alt -Alt -Ctrl", "Ctrl+Alt"],
        ]) {
            const result = play(steps);
            assert.equal(result.done, true, steps);
            assert.equal(result.hotkey, hotkey, steps);
        }
    });

    test("what keeps recording, with what it shows", () => {
        for (const [steps, shown] of [
            ["+Q", "?"],
            ["+A -A", "?"],
            ["+Ctrl", "Ctrl + …"],
            ["+Ctrl +Alt", "Ctrl + Alt + …"],
            ["+Ctrl +CapsLock", "Ctrl + ?"],
            ["+Ctrl -Ctrl", "Press your hotkey"],
        ]) {
            const result = play(steps);
            assert.equal(result.done, false, steps);
            assert.equal(result.shown.at(-1), shown, steps);
        }
    });

    test("Escape alone cancels; with a modifier it is a key", () => {
        assert.deepEqual(play("+Esc"), { recording: play("+Esc").recording, done: true, cancel: true, shown: ["Press your hotkey"] });
        assert.equal(play("+Ctrl +Esc").hotkey, "Ctrl+Escape");
    });
});

describe("account figures", () => {
    const free = { plan: "free", wordsUsed: 1500, wordsLimit: 2000, offline: false, proUntil: null };
    const pro = { plan: "pro", wordsUsed: 12400, wordsLimit: 50000, offline: false, proUntil: "2027-03-01T00:00:00Z" };

    test("usage line and bar", () => {
        assert.equal(usageLine(free, "en-US"), "1,500 of 2,000 words this week on Free. Resets Monday. Pro raises this to 50,000 a week.");
        assert.equal(usageLine(pro, "en-US"), "12,400 of 50,000 words this week. Resets Monday.");
        assert.equal(usagePercent(free), 75);
        assert.equal(usagePercent({ wordsUsed: 2500, wordsLimit: 2000 }), 100);
        assert.equal(usagePercent({ wordsUsed: 5, wordsLimit: 0 }), 100);
        assert.equal(usagePercent({ wordsUsed: 0, wordsLimit: 0 }), 0);
    });

    test("plan note and sign-in methods", () => {
        assert.equal(planNote(free, "en-US"), "");
        assert.match(planNote(pro, "en-US"), /^ · until (Feb 28|Mar 1), 2027$/);
        assert.equal(planNote({ ...pro, offline: true }, "en-US"), " · offline, using last known plan");
        assert.equal(planNote({ ...pro, proUntil: "soon" }, "en-US"), "");
        assert.deepEqual(providerChips(["email", "google", "github"]), ["Email code", "Google", "github"]);
        assert.deepEqual(providerChips([]), ["Email code"]);
    });
});

describe("voice and language", () => {
    const french = ELEVEN_VOICES.fr.voices;
    const hebrew = GOOGLE_VOICES.he.voices;

    test("voice groups and hints follow the language", () => {
        const none = voiceGroups({ translateTo: "" });
        assert.deepEqual(none.map((g) => g.label), ["Voices"]);
        assert.equal(none[0].voices.length, 10);
        assert.equal(none[0].voices[0].text, "Sarah · soft, American");

        const fr = voiceGroups({ translateTo: "fr" });
        assert.deepEqual(fr.map((g) => g.label), ["Native French · best first", "English voices"]);
        assert.equal(fr[0].voices.length, french.length);
        assert.match(fr[0].voices[0].text, / · (female|male)$/);

        const he = voiceGroups({ translateTo: "he" });
        assert.deepEqual(he.map((g) => g.label), ["Native Hebrew · Google voices", "English voices · slower for Hebrew (a few seconds per sentence)"]);
        assert.equal(he[0].voices[0].text, "Wavenet A · Google · female");
        assert.ok(he[1].voices.every((v) => v.text.endsWith(" · slower")));

        assert.match(voiceHint({ translateTo: "fr" }), /^The best native French speakers are listed first/);
        assert.equal(voiceHint({ translateTo: "" }), "Natural voices included with your account: 2,000 words a week on Free, 50,000 on Pro.");
    });

    test("a language change keeps a native voice, else picks its first female one", () => {
        const firstFemale = french.find((v) => v.gender === "female").id;
        assert.equal(voiceForLanguage("fr", DEFAULT_VOICE), firstFemale);
        assert.equal(voiceForLanguage("fr", french.at(-1).id), french.at(-1).id);
        assert.equal(voiceForLanguage("he", DEFAULT_VOICE), hebrew[0].id);
        assert.equal(voiceForLanguage("", hebrew[0].id), DEFAULT_VOICE, "no language: back to English");
        assert.equal(voiceForLanguage("", "JBFqnCBsd6RMkjVDRZzb"), "JBFqnCBsd6RMkjVDRZzb");
    });

    test("the language list and its search", () => {
        const all = languageOptions("", "");
        assert.deepEqual(all[0], { value: "", label: "The original language" });
        const names = all.slice(1).map((o) => o.label.split(" · ")[0]);
        assert.deepEqual(names, [...names].sort((a, b) => a.localeCompare(b, "en")));
        assert.equal(all.find((o) => o.value === "de").label, "German · Deutsch");

        const values = (query, selected = "") => languageOptions(query, selected).map((o) => o.value);
        assert.deepEqual(values("DEUT"), ["", "de"], "native names match, case aside");
        assert.deepEqual(values("de", "fr").includes("fr"), true, "the selected language stays");
        assert.ok(values("de").includes("de"), "a code matches");
        assert.deepEqual(values("zzzz"), [""]);

        // Only what a translator can reach is offered, the selection aside; searching within it.
        const reachable = new Set(["es", "ca"]);
        const offered = (query, selected = "") => languageOptions(query, selected, reachable).map((o) => o.value);
        assert.deepEqual(offered(""), ["", "ca", "es"]);
        assert.deepEqual(offered("", "de"), ["", "ca", "de", "es"]);
        assert.deepEqual(offered("span"), ["", "es"]);
    });

    test("model sizes", () => {
        for (const [bytes, shown] of [[0, "1 MB"], [400000, "1 MB"], [34600000, "35 MB"], [1499999, "1 MB"]]) {
            assert.equal(modelSize(bytes), shown);
        }
    });
});
