// What the Settings tab shows, as plain data: the account's plan and usage lines, the voice
// groups, the language list and its search, the voice a language change picks, and the model
// sizes. No DOM here.

import { settingsDefaults } from "./defaults.js";
import { findLanguage, LANGUAGES } from "./languages.js";
import { formatNumber } from "./hub-format.js";
import { ELEVEN_VOICES, ENGLISH_VOICES, GOOGLE_VOICES, voicesFor } from "./voices.js";

export const SAMPLE_TEXT =
    "Select any text in any app, press one key, and hear it read aloud. The words light up as the voice speaks them, so your eyes never lose the line. This is Nelta.";

export const TRANSLATORS = [
    { value: "fast", label: "Fast · Google Translate, first words in about a second" },
    { value: "careful", label: "Careful · Claude, better with idiom and tone, about a second slower" },
    { value: "offline", label: "Offline · runs on this computer, one download of about 35 MB per language" },
];

// ---- account ----

export const isPro = (status) => status?.plan === "pro";

export function usagePercent(status) {
    return Math.min(100, ((Number(status.wordsUsed) || 0) / Math.max(1, Number(status.wordsLimit) || 0)) * 100);
}

export function usageLine(status, locale) {
    const pro = isPro(status);
    return (
        `${formatNumber(status.wordsUsed, locale)} of ${formatNumber(status.wordsLimit, locale)} words this week` +
        (pro ? "" : " on Free") +
        ". Resets Monday." +
        (pro ? "" : " Pro raises this to 50,000 a week.")
    );
}

// What follows the plan chip: the offline note, or how long Pro runs.
export function planNote(status, locale) {
    if (status.offline) return " · offline, using last known plan";
    if (isPro(status) && status.proUntil) {
        const until = new Date(status.proUntil);
        if (!Number.isNaN(until.getTime())) return ` · until ${until.toLocaleDateString(locale, { year: "numeric", month: "short", day: "numeric" })}`;
    }
    return "";
}

const PROVIDER_LABELS = { email: "Email code", google: "Google" };
export function providerChips(providers) {
    const list = Array.isArray(providers) && providers.length ? providers : ["email"];
    return list.map((provider) => PROVIDER_LABELS[provider] ?? provider);
}

// ---- voice and language ----

// The voice list's groups for the settings copy: [{label, voices: [{id, text}]}].
export function voiceGroups(settings) {
    const language = findLanguage(settings.translateTo);
    const groups = [];
    const native = language ? voicesFor(language.code) : null;
    if (native) {
        const google = Boolean(GOOGLE_VOICES[language.code]) && !ELEVEN_VOICES[language.code];
        groups.push({
            label: google ? `Native ${language.name} · Google voices` : `Native ${language.name} · best first`,
            voices: native.map((voice) => ({ id: voice.id, text: `${voice.name} · ${voice.accent || "native"} · ${voice.gender}` })),
        });
    }
    const slower = language && !language.fast;
    let englishLabel = "Voices";
    if (language) englishLabel = slower ? `English voices · slower for ${language.name} (a few seconds per sentence)` : "English voices";
    groups.push({
        label: englishLabel,
        voices: ENGLISH_VOICES.map((voice) => ({ id: voice.id, text: `${voice.name} · ${voice.note}${slower ? " · slower" : ""}` })),
    });
    return groups;
}

export function voiceHint(settings) {
    const language = findLanguage(settings.translateTo);
    if (language && voicesFor(language.code)) {
        return `The best native ${language.name} speakers are listed first and one is picked automatically when you choose a language. The English voices can read ${language.name} too, with an accent.`;
    }
    if (language) return `No native ${language.name} speakers are available yet; the English voices read it with an accent.`;
    return "Natural voices included with your account: 2,000 words a week on Free, 50,000 on Pro.";
}

// The voice after choosing the language `code` ("" for none), given the current one.
export function voiceForLanguage(code, current) {
    const native = code ? voicesFor(code) : null;
    if (native) {
        if (native.some((voice) => voice.id === current)) return current;
        return (native.find((voice) => voice.gender === "female") ?? native[0]).id;
    }
    return ENGLISH_VOICES.some((voice) => voice.id === current) ? current : settingsDefaults().elevenVoiceId;
}

const SORTED = [...LANGUAGES].sort((a, b) => a.name.localeCompare(b.name, "en"));

export function languageLabel(language) {
    const slow = !language.fast && !voicesFor(language.code);
    return `${language.name} · ${language.native}${slow ? " · slow voice engine" : ""}`;
}

// The "Read in" list: "The original language", then the languages by English name; a query keeps
// those whose English or native name contains it, whose code is it, and the selected one.
// `reachable`: the codes a translator can translate into, or null when that is not known (then
// every language is offered). The selected language always stays.
export function languageOptions(query, selected, reachable = null) {
    const q = String(query ?? "").trim().toLowerCase();
    const offered = (language) => language.code === selected || !reachable || reachable.has(language.code);
    const matches = (language) =>
        !q ||
        language.code === selected ||
        language.code === q ||
        language.name.toLowerCase().includes(q) ||
        language.native.toLowerCase().includes(q);
    const keep = (language) => offered(language) && matches(language);
    return [
        { value: "", label: "The original language" },
        ...SORTED.filter(keep).map((language) => ({ value: language.code, label: languageLabel(language) })),
    ];
}

export function languageHint(code) {
    const language = findLanguage(code);
    return language
        ? `Nelta translates whatever you select into ${language.name} first, then reads the translation. Native voices are picked for you where they exist.`
        : "Pick a language and Nelta translates the selection before reading it. Handy for learning a language or reading foreign-language pages.";
}

export const modelSize = (bytes) => `${Math.max(1, Math.round((Number(bytes) || 0) / 1000000))} MB`;
