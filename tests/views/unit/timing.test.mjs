import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { pieceFromMessage } from "../../../views/js/direct.js";
import { scoreVoice, SystemVoicePlayer } from "../../../views/js/system-voice.js";
import { spokenSubstitutions } from "../../../views/js/text.js";
import { advanceWord, appendAlignment, latencyOffset, loudnessGain, timedWords } from "../../../views/js/timing.js";

// Character timings for `spoken`, one character every 0.1 s.
function alignmentOf(spoken, from = 0) {
    const characters = [...spoken];
    return {
        characters,
        character_start_times_seconds: characters.map((_, i) => (from * 10 + i) / 10),
        character_end_times_seconds: characters.map((_, i) => (from * 10 + i + 1) / 10),
    };
}

const ranges = (words, text) => words.map((w) => text.slice(w.cs, w.ce));

describe("timed words", () => {
    test("plain text at its offset", () => {
        const shown = "Intro. Hello big world";
        const piece = "Hello big world";
        const words = timedWords(alignmentOf(piece), piece, { offset: 7 });
        assert.deepEqual(ranges(words, shown), ["Hello", "big", "world"]);
        assert.deepEqual(words[1], { cs: 13, ce: 16, start: 0.6, end: 0.9 });
    });

    test("substituted text lights the words as shown", () => {
        const shown = "Hit ctrl, e.g. now";
        const spoken = spokenSubstitutions(shown);
        const words = timedWords(alignmentOf(spoken.text), spoken.text, { map: spoken.map });
        assert.deepEqual(ranges(words, shown), ["Hit", "ctrl,", "e.g.", "e.g.", "now"]);
        // "for example" is two spoken words; both light the one shown abbreviation.
        assert.deepEqual(words.map((w) => w.cs), [0, 4, 10, 10, 15]);
    });

    test("a stream in several pieces is one recording", () => {
        const text = "One two three four";
        let gathered = appendAlignment(null, alignmentOf("One two "));
        assert.deepEqual(ranges(timedWords(gathered, text), text), ["One", "two"]);
        gathered = appendAlignment(gathered, alignmentOf("three four", 0.8));
        const words = timedWords(gathered, text);
        assert.deepEqual(ranges(words, text), ["One", "two", "three", "four"]);
        assert.equal(words[2].start, 0.8);
    });

    test("translated text: timings belong to the translation at its offset", () => {
        const shown = "Bonjour tout le monde. Au revoir mes amis";
        const translation = "Au revoir mes amis";
        const words = timedWords(alignmentOf(translation), translation, { offset: 23 });
        assert.deepEqual(ranges(words, shown), ["Au", "revoir", "mes", "amis"]);
    });

    test("characters the service changed do not derail the rest", () => {
        const text = "It's fine here";
        const alignment = alignmentOf("It\u2019s fine here"); // curly apostrophe in the audio's text
        assert.deepEqual(ranges(timedWords(alignment, text), text), ["It's", "fine", "here"]);
    });
});

describe("highlight", () => {
    const words = [{ start: 0 }, { start: 0.5 }, { start: 1.0 }, { start: 1.5 }];
    test("moves forward to the last started word, never back", () => {
        assert.equal(advanceWord(words, -1, 0.6), 1);
        assert.equal(advanceWord(words, 1, 1.7), 3);
        assert.equal(advanceWord(words, 3, 0.2), 3);
        assert.equal(advanceWord(words, -1, -0.1), -1);
    });

    test("latency is capped at 0.3 s and scaled by the speed, only when routed", () => {
        const near = (actual, expected) => assert.ok(Math.abs(actual - expected) < 1e-9, `${actual} vs ${expected}`);
        near(latencyOffset(true, 0.01, 0.05, 2), 0.12);
        near(latencyOffset(true, 0.2, 0.4, 1.5), 0.45);
        assert.equal(latencyOffset(false, 0.2, 0.4, 1), 0);
    });
});

describe("loudness gain", () => {
    const tone = (amplitude) => Float32Array.from({ length: 8000 }, (_, i) => amplitude * Math.sin(i / 3));
    const cases = [
        ["silence plays at 1", [new Float32Array(800)], 1],
        ["very quiet plays at 1", [tone(0.005)], 1],
        ["quiet is raised, at most 3", [tone(0.02)], 3],
        ["loud is lowered, at least 0.4", [tone(0.9), tone(0.9)], 0.4],
        ["nothing measurable plays at 1", [], 1],
    ];
    for (const [name, channels, expected] of cases) test(name, () => assert.equal(loudnessGain(channels), expected));

    test("in range: 0.11 over the root mean square", () => {
        const gain = loudnessGain([tone(0.2)]);
        assert.ok(Math.abs(gain - 0.11 / (0.2 / Math.SQRT2)) < 0.02, String(gain));
    });
});

describe("direct stream messages", () => {
    test("milliseconds and durations become seconds and ends", () => {
        const piece = pieceFromMessage({
            audio: "QUJD",
            alignment: { chars: ["H", "i", "!"], charStartTimesMs: [0, 100, 250], charDurationsMs: [100, 150] },
        });
        assert.deepEqual(piece, {
            audio_base64: "QUJD",
            alignment: {
                characters: ["H", "i", "!"],
                character_start_times_seconds: [0, 0.1, 0.25],
                character_end_times_seconds: [0.1, 0.25, 0.25],
            },
        });
    });

    test("errors, and messages with neither audio nor characters", () => {
        assert.deepEqual(pieceFromMessage({ error: "quota_exceeded", message: "Out of credit" }), { error: "voice: Out of credit" });
        assert.deepEqual(pieceFromMessage({ error: "bad_voice" }), { error: "voice: bad_voice" });
        assert.equal(pieceFromMessage({ isFinal: true, audio: null }), null);
        assert.equal(pieceFromMessage({ audio: "", alignment: { chars: [] } }), null);
        assert.deepEqual(Object.keys(pieceFromMessage({ alignment: { chars: ["a"], charStartTimesMs: [0] } })), ["alignment"]);
    });
});

describe("system voice", () => {
    test("voice scores", () => {
        const cases = [
            [{ name: "My Voice", lang: "de-DE" }, "My Voice", 1000],
            [{ name: "Microsoft Aria Online (Natural)", lang: "en-US", localService: false }, "", 130],
            [{ name: "Google UK English", lang: "en-GB", localService: true }, "", 6],
            [{ name: "espeak", lang: "fr-FR", localService: true }, "", 1],
        ];
        for (const [voice, chosen, expected] of cases) assert.equal(scoreVoice(voice, chosen, "en-US"), expected, voice.name);
    });

    // A synthesiser that speaks on command: the test says when each utterance starts, reaches a
    // word and ends, as the platform's engine would.
    function scriptedSynth() {
        const synth = {
            spoken: [],
            cancelled: 0,
            getVoices: () => [{ name: "Plain", lang: "en-US", localService: true }],
            speak: (u) => synth.spoken.push(u),
            cancel: () => synth.cancelled++,
            pause() {},
            resume() {},
        };
        class Utterance {
            constructor(text) {
                this.text = text;
            }
        }
        return { synth, Utterance };
    }

    test("boundaries map into the text, chunk after chunk, then the end", () => {
        const { synth, Utterance } = scriptedSynth();
        const events = [];
        const text = `${"Word ".repeat(238).trim()}. Last sentence here.`;
        const player = new SystemVoicePlayer(
            text,
            { rate: 1.5 },
            {
                onStart: () => events.push("start"),
                onWord: (cs, ce) => events.push(text.slice(cs, ce)),
                onEnd: () => events.push("end"),
                onError: (m) => events.push(m),
            },
            { synth, Utterance },
        );
        player.begin();
        assert.equal(synth.spoken.length, 1);
        const [first] = synth.spoken;
        assert.equal(first.rate, 1.5);
        first.onstart();
        first.onboundary({ name: "word", charIndex: 5, charLength: 4 });
        first.onend();
        const second = synth.spoken[1];
        assert.equal(second.text, "Last sentence here.");
        second.onboundary({ name: "word", charIndex: 5 }); // no length from the engine
        second.onerror({ error: "interrupted" });
        second.onend();
        assert.deepEqual(events, ["start", "Word", "sentence", "end"]);
    });

    test("seek restarts at the position; a real error is reported", () => {
        const { synth, Utterance } = scriptedSynth();
        const errors = [];
        const text = "Alpha beta gamma delta.";
        const player = new SystemVoicePlayer(text, {}, { onError: (m) => errors.push(m) }, { synth, Utterance });
        player.begin();
        assert.equal(player.seek(11), true);
        assert.equal(synth.spoken.at(-1).text, "gamma delta.");
        synth.spoken[0].onerror({ error: "synthesis-failed" }); // stale utterance: ignored
        synth.spoken.at(-1).onerror({ error: "audio-busy" });
        assert.deepEqual(errors, ["Speech error: audio-busy"]);
        player.stop();
        assert.equal(player.seek(0), false);
    });
});
