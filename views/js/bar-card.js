// What the bar says: error cards and their buttons, the status label, the "Reading from" label,
// speed steps and the statistics record of a read. Pure functions.

import { findLanguage } from "./languages.js";

const contains = (text, words) => words.some((word) => text.includes(word));

// The first matching rule names the failure; messages are compared in lower case.
const RULES = [
    {
        kind: "limit",
        test: (m) => m.startsWith("limit:"),
        title: "You've used this week's words",
        detail: (message) => `${message.slice("limit:".length).trim()} Your allowance resets on Monday.`.trim(),
    },
    {
        kind: "signin",
        test: (m) => m.startsWith("signin"),
        title: "Sign in to use Nelta voices",
        detail: () => "Your free account meters your weekly words. It takes one email code.",
    },
    {
        // Before the broader rules: a translator's message may well mention going offline.
        kind: "translate",
        test: (m) => m.startsWith("translate:"),
        title: "Couldn't translate that",
        detail: (message) => message.slice("translate:".length).trim() || "The translation failed.",
    },
    {
        kind: "key",
        test: (m) => contains(m, ["401", "invalid api key", "unauthori", "add your elevenlabs api key"]),
        title: "ElevenLabs didn't accept your API key",
        detail: () => "Check the key in Settings, or switch to the free system voice.",
    },
    {
        kind: "quota",
        test: (m) => contains(m, ["429", "quota", "exceeded", "limit", "insufficient", "payment"]),
        title: "Your ElevenLabs quota is used up",
        detail: () => "Top up your ElevenLabs credit, or use the free system voice for now.",
    },
    {
        kind: "offline",
        test: (m) =>
            contains(m, ["request failed", "network", "dns", "connect", "timed out", "offline", "failed to fetch", "error sending request"]),
        title: "Can't reach the voice service",
        detail: () => "You look offline. The system voice works without a connection.",
    },
    {
        kind: "voice",
        test: (m) => contains(m, ["speech error", "synthesis", "not-allowed", "audio-busy"]),
        title: "The system voice couldn't start",
        detail: () => "Another app may hold the audio device. Try again in a moment.",
    },
];

// The card for a failed read: {kind, title, detail}.
export function errorCard(message) {
    const text = String(message ?? "");
    const lower = text.toLowerCase();
    const rule = RULES.find((r) => r.test(lower));
    if (!rule) return { kind: "other", title: "Couldn't read that", detail: text };
    return { kind: rule.kind, title: rule.title, detail: rule.detail(text) };
}

// The card for a read that could not even start (a failed snip). It has nothing to retry.
export function readErrorCard(message) {
    const text = String(message ?? "").trim();
    return { kind: "read", title: text || "Couldn't read that", detail: "Try a tighter selection around the text." };
}

// The buttons of a card, in the order shown: {label, action}. Actions: "upgrade", "signin",
// "untranslated", "system-voice", "settings", "retry".
export function cardButtons(kind) {
    if (kind === "read") return [];
    const buttons = [];
    if (kind === "limit") buttons.push({ label: "Upgrade to Pro", action: "upgrade" });
    if (kind === "signin") buttons.push({ label: "Sign in", action: "signin" });
    if (kind === "translate") buttons.push({ label: "Read without translating", action: "untranslated" });
    if (["key", "quota", "offline", "limit"].includes(kind)) buttons.push({ label: "Use system voice", action: "system-voice" });
    if (["key", "other"].includes(kind)) buttons.push({ label: "Open settings", action: "settings" });
    buttons.push({ label: "Try again", action: "retry" });
    return buttons;
}

// Where the text came from and in which language it is read, e.g. "Firefox · in French".
export function readLabel(source, context) {
    let language = "";
    if (context?.target) language = `in ${context.target.name}`;
    else if (context?.spoken && context.spoken !== "en") language = findLanguage(context.spoken)?.name ?? "";
    const from = String(source ?? "").trim();
    if (from && language) return `${from} · ${language}`;
    if (language) return language.replace(/^in /, "In ");
    return from;
}

// The permission note that replaces the first line of the empty note, if the payload asks for one.
export function permissionNote(payload) {
    if (payload?.needsPermission) {
        return { status: "Permission needed", text: "Nelta needs accessibility access to read what you select." };
    }
    if (payload?.lostPermission) {
        return { status: "Permission lost", text: "Nelta lost its accessibility access. Turn it on again to read selections." };
    }
    if (payload?.translocated) {
        return { status: "Move Nelta first", text: "Nelta is running from a temporary folder. Install it, open it again, then allow accessibility access." };
    }
    return null;
}

export function statusLabel({ phase, label, hasText, empty }) {
    switch (phase) {
        case "loading":
            return "Fetching voice…";
        case "playing":
            return label ? `Reading from ${label}` : "Reading";
        case "paused":
            return "Paused";
        case "empty":
            return permissionNote(empty)?.status ?? "Nothing selected";
        case "error":
            return "Couldn't read";
        default:
            return hasText ? "Done" : "Nelta";
    }
}

export const MIN_RATE = 0.5;
export const MAX_RATE = 3;

// One speed step (+1 or -1 tenth), rounded to one decimal and kept within the bounds.
export function stepRate(rate, direction) {
    const next = Math.round(((Number(rate) || 1) + 0.1 * direction) * 10) / 10;
    return Math.min(MAX_RATE, Math.max(MIN_RATE, next));
}

export function formatRate(rate) {
    return `${(Number(rate) || 1).toFixed(1)}×`;
}

// The statistics record of a read, or null when no word was reached.
// read: {startedAt, engine, label}; shown: {text, words, word}.
export function readEvent(read, shown, { completed, rate, now }) {
    const wordsReached = completed ? shown.words : Math.max(0, shown.word + 1);
    if (wordsReached === 0) return null;
    return {
        startedAt: read.startedAt,
        durationMs: Math.max(0, now - read.startedAt),
        sourceApp: read.label || null,
        provider: read.engine,
        chars: shown.text.length,
        words: shown.words,
        wordsReached,
        rate,
        completed,
        text: shown.text,
    };
}
