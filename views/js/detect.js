// Language detection of prepared text: distinctive scripts decide on their own, everything else
// goes to the n-gram detector.

import { eld } from "../vendor/eld/src/entries/static.small.js";
import { findLanguage } from "./languages.js";

export const MIN_DETECT_LENGTH = 12;

// In this order: the first script holding more than half of the letters names the language.
const SCRIPTS = [
    [/\p{Script=Malayalam}/u, "ml"],
    [/\p{Script=Tamil}/u, "ta"],
    [/\p{Script=Telugu}/u, "te"],
    [/\p{Script=Kannada}/u, "kn"],
    [/\p{Script=Gujarati}/u, "gu"],
    [/\p{Script=Gurmukhi}/u, "pa"],
    [/\p{Script=Thai}/u, "th"],
    [/\p{Script=Georgian}/u, "ka"],
    [/\p{Script=Armenian}/u, "hy"],
    [/\p{Script=Hebrew}/u, "he"],
    [/\p{Script=Greek}/u, "el"],
    [/\p{Script=Hangul}/u, "ko"],
    [/[\p{Script=Hiragana}\p{Script=Katakana}]/u, "ja"],
];

const ALIASES = { nb: "no", nn: "no", tl: "fil", iw: "he" };

function ngramGuess(text) {
    try {
        return eld.detect(text).language || null;
    } catch {
        return null;
    }
}

// The language of the text as a code of the language list, or null. `guess` is the n-gram
// detector; tests pass their own to see whether it was asked.
export function detectLanguage(text, guess = ngramGuess) {
    const trimmed = String(text ?? "").trim();
    if (trimmed.length < MIN_DETECT_LENGTH) return null;
    const letters = trimmed.match(/\p{L}/gu) ?? [];
    for (const [script, code] of SCRIPTS) {
        let count = 0;
        for (const letter of letters) if (script.test(letter)) count++;
        if (count * 2 > letters.length) return code;
    }
    let code = guess(trimmed);
    if (!code) return null;
    code = ALIASES[code] ?? code;
    return findLanguage(code) ? code : null;
}
