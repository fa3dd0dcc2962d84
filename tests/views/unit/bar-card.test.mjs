import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { cardButtons, errorCard, readErrorCard, readEvent, readLabel, statusLabel, stepRate } from "../../../views/js/bar-card.js";
import { findLanguage } from "../../../views/js/languages.js";

describe("error cards", () => {
    // [message, kind, buttons]; the first matching rule wins, so the order of the cases matters
    // where a message would also match a later rule.
    const cases = [
        ["limit: You've read 2,000 of 2,000 words.", "limit", ["Upgrade to Pro", "Use system voice", "Try again"]],
        ["LIMIT:   weekly words used  ", "limit", ["Upgrade to Pro", "Use system voice", "Try again"]],
        ["signin", "signin", ["Sign in", "Try again"]],
        // A translator's message that mentions going offline is still about the translation.
        ["translate: Translation isn't available here. Use offline translation.", "translate", ["Read without translating", "Try again"]],
        ["limit: You've read 2,000 words, translations included.", "limit", ["Upgrade to Pro", "Use system voice", "Try again"]],
        ["ElevenLabs 401 Unauthorized: bad", "key", ["Use system voice", "Open settings", "Try again"]],
        ["Add your ElevenLabs API key in Settings.", "key", ["Use system voice", "Open settings", "Try again"]],
        ["invalid API key, and the quota is exceeded too", "key", ["Use system voice", "Open settings", "Try again"]],
        ["ElevenLabs 429 Too Many Requests: slow down", "quota", ["Use system voice", "Try again"]],
        ["Your rate limit was hit", "quota", ["Use system voice", "Try again"]],
        ["Insufficient credits", "quota", ["Use system voice", "Try again"]],
        ["ElevenLabs request failed: could not connect", "offline", ["Use system voice", "Try again"]],
        ["offline: error sending request", "offline", ["Use system voice", "Try again"]],
        ["Failed to fetch", "offline", ["Use system voice", "Try again"]],
        ["Speech error: synthesis-failed", "voice", ["Try again"]],
        ["Playback blocked: not-allowed", "voice", ["Try again"]],
        ["voice: The voice service sent no audio.", "other", ["Open settings", "Try again"]],
        ["", "other", ["Open settings", "Try again"]],
    ];
    for (const [message, kind, buttons] of cases) {
        test(`${JSON.stringify(message)} → ${kind}`, () => {
            const card = errorCard(message);
            assert.equal(card.kind, kind);
            assert.deepEqual(cardButtons(card.kind).map((b) => b.label), buttons);
        });
    }

    test("a translation card says what the translator said", () => {
        assert.deepEqual(errorCard("translate: Translation from English to Klingon isn't available on this service."), {
            kind: "translate",
            title: "Couldn't translate that",
            detail: "Translation from English to Klingon isn't available on this service.",
        });
    });

    test("titles and details", () => {
        assert.deepEqual(errorCard("limit:  You've read 2,000 words. "), {
            kind: "limit",
            title: "You've used this week's words",
            detail: "You've read 2,000 words. Your allowance resets on Monday.",
        });
        assert.deepEqual(errorCard("signin"), {
            kind: "signin",
            title: "Sign in to use Nelta voices",
            detail: "Your free account meters your weekly words. It takes one email code.",
        });
        assert.equal(errorCard("401").title, "ElevenLabs didn't accept your API key");
        assert.equal(errorCard("quota").title, "Your ElevenLabs quota is used up");
        assert.match(errorCard("quota").detail, /top up your ElevenLabs credit.*system voice/i);
        assert.deepEqual(errorCard("dns lookup failed"), {
            kind: "offline",
            title: "Can't reach the voice service",
            detail: "You look offline. The system voice works without a connection.",
        });
        assert.equal(errorCard("audio-busy").detail, "Another app may hold the audio device. Try again in a moment.");
        assert.deepEqual(errorCard("Something odd"), { kind: "other", title: "Couldn't read that", detail: "Something odd" });
    });

    test("a read that failed to start has its message as title and nothing to retry", () => {
        assert.deepEqual(readErrorCard("No text found"), {
            kind: "read",
            title: "No text found",
            detail: "Try a tighter selection around the text.",
        });
        assert.equal(readErrorCard("").title, "Couldn't read that");
        assert.deepEqual(cardButtons("read"), []);
    });
});

describe("labels", () => {
    const german = { target: null, spoken: "de" };
    const english = { target: null, spoken: "en" };
    const toFrench = { target: findLanguage("fr"), spoken: "fr" };
    const cases = [
        ["Firefox", english, "Firefox"],
        ["Firefox", german, "Firefox · German"],
        ["Firefox", toFrench, "Firefox · in French"],
        [null, toFrench, "In French"],
        [null, german, "German"],
        [null, english, ""],
        ["", { target: null, spoken: "" }, ""],
    ];
    for (const [source, context, label] of cases) {
        test(`${source} with ${context.target ? `target ${context.target.code}` : `spoken ${context.spoken || "none"}`} → ${JSON.stringify(label)}`, () =>
            assert.equal(readLabel(source, context), label));
    }

    test("status label by phase", () => {
        const cases = [
            [{ phase: "loading", label: "Firefox", hasText: true }, "Fetching voice…"],
            [{ phase: "playing", label: "Firefox", hasText: true }, "Reading from Firefox"],
            [{ phase: "playing", label: "", hasText: true }, "Reading"],
            [{ phase: "paused", label: "Firefox", hasText: true }, "Paused"],
            [{ phase: "empty", hasText: true, empty: { needsPermission: false } }, "Nothing selected"],
            [{ phase: "empty", hasText: false, empty: null }, "Nothing selected"],
            [{ phase: "empty", hasText: false, empty: { needsPermission: true } }, "Permission needed"],
            [{ phase: "error", hasText: true }, "Couldn't read"],
            [{ phase: "idle", hasText: true }, "Done"],
            [{ phase: "idle", hasText: false }, "Nelta"],
        ];
        for (const [input, label] of cases) assert.equal(statusLabel(input), label, JSON.stringify(input));
    });
});

test("speed steps stay on tenths and within 0.5 and 3", () => {
    const cases = [
        [1, 1, 1.1],
        [1, -1, 0.9],
        [0.7, 1, 0.8],
        [2.9, 1, 3],
        [3, 1, 3],
        [0.5, -1, 0.5],
        [0.6, -1, 0.5],
        [1.15, 1, 1.3],
    ];
    for (const [rate, direction, next] of cases) assert.equal(stepRate(rate, direction), next, `${rate} ${direction}`);
    let rate = 1;
    for (let i = 0; i < 30; i++) rate = stepRate(rate, 1);
    assert.equal(rate, 3);
});

describe("read record", () => {
    const read = { startedAt: 1_000, engine: "nelta", label: "Firefox" };
    const shown = { text: "One two three four", words: 4, word: 1 };

    test("an unfinished read counts the words up to the lit one", () => {
        assert.deepEqual(readEvent(read, shown, { completed: false, rate: 1.2, now: 4_500 }), {
            startedAt: 1_000,
            durationMs: 3_500,
            sourceApp: "Firefox",
            provider: "nelta",
            chars: 18,
            words: 4,
            wordsReached: 2,
            rate: 1.2,
            completed: false,
            text: "One two three four",
        });
    });

    test("a completed read reached every word; no label is no source", () => {
        const event = readEvent({ ...read, label: "" }, { ...shown, word: -1 }, { completed: true, rate: 1, now: 2_000 });
        assert.equal(event.wordsReached, 4);
        assert.equal(event.sourceApp, null);
    });

    test("no word reached: nothing to record", () => {
        assert.equal(readEvent(read, { ...shown, word: -1 }, { completed: false, rate: 1, now: 2_000 }), null);
        assert.equal(readEvent(read, { text: "", words: 0, word: -1 }, { completed: true, rate: 1, now: 2_000 }), null);
    });
});
