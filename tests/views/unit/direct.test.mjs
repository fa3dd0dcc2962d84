// The direct stream's tokens, connections and syntheses against a loopback socket server.
import assert from "node:assert/strict";
import { after, before, beforeEach, describe, test } from "node:test";

import { WebSocket } from "ws";

import { DirectStream, directUrl, eligible } from "../../../views/js/direct.js";
import { startVoiceSocket } from "../support/voice-socket.mjs";

const VOICE = "EXAVITQu4vr4xnSDxMaL";
const MODEL = "eleven_flash_v2_5";
const MINUTE = 60 * 1000;

let voice;
before(async () => {
    voice = await startVoiceSocket();
});
after(() => voice.close());
beforeEach(() => {
    voice.connections.length = 0;
    voice.setReply(null);
});

// A direct stream with a clock the test moves and a token counter for `nelta_direct_token`.
// `tokens`: true, or the error every fetch fails with.
function makeStream({ origin = voice.origin, tokens = true } = {}) {
    const clock = { now: 1_000_000 };
    const fetched = [];
    const logged = [];
    const stream = new DirectStream({
        origin,
        WebSocketImpl: WebSocket,
        now: () => clock.now,
        log: (line) => logged.push(line),
        invoke: async (command) => {
            assert.equal(command, "nelta_direct_token");
            fetched.push(clock.now);
            if (tokens !== true) throw tokens === false ? "signin" : tokens;
            return `token-${fetched.length}`;
        },
    });
    return { stream, clock, fetched, logged };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 20));
const until = async (predicate, label) => {
    for (let i = 0; i < 250 && !predicate(); i++) await new Promise((resolve) => setTimeout(resolve, 20));
    assert.ok(predicate(), `waited in vain for ${label}`);
};

// Follows a synthesis: returns the log of what its subscriber saw.
function follow(synthesis) {
    const seen = [];
    synthesis.subscribe(
        (piece) => seen.push(["piece", piece]),
        () => seen.push(["done"]),
        (message) => seen.push(["fail", message]),
    );
    return seen;
}

describe("eligibility and the socket address", () => {
    test("voices, models and languages the stream serves", () => {
        const cases = [
            [VOICE, MODEL, "", true],
            [VOICE, "eleven_turbo_v2_5", "fil", true],
            [VOICE, MODEL, "cy", false],
            ["google:he-IL-Wavenet-A", MODEL, "he", false],
            ["", MODEL, "en", false],
            [VOICE, "eleven_multilingual_v2", "en", false],
        ];
        for (const [v, m, l, expected] of cases) assert.equal(eligible(v, m, l), expected, `${v} ${m} ${l}`);
    });

    test("address and query", () => {
        const url = new URL(directUrl("wss://voice.example/", "a b/c", MODEL, "de", "tok"));
        assert.equal(url.pathname, "/v1/text-to-speech/a%20b%2Fc/stream-input");
        assert.deepEqual(Object.fromEntries(url.searchParams), {
            model_id: MODEL,
            output_format: "mp3_44100_128",
            sync_alignment: "true",
            inactivity_timeout: "180",
            single_use_token: "tok",
            language_code: "de",
        });
        assert.equal(new URL(directUrl("wss://voice.example", VOICE, MODEL, "", "t")).searchParams.has("language_code"), false);
    });
});

describe("tokens", () => {
    test("one fetch at a time, used once, the next fetched at once, stale ones dropped", async () => {
        const { stream, clock, fetched } = makeStream();
        stream.prefetchToken();
        stream.prefetchToken();
        await settle();
        assert.equal(fetched.length, 1);
        stream.prefetchToken(); // a fresh token is held
        assert.equal(fetched.length, 1);
        assert.equal(stream.takeToken(), "token-1");
        await settle();
        assert.equal(fetched.length, 2);
        clock.now += 12 * MINUTE;
        assert.equal(stream.takeToken(), null, "a 12-minute-old token is not used");
        await settle();
        assert.equal(fetched.length, 3);
        assert.equal(stream.takeToken(), "token-3");
    });

    test("a failed fetch leaves no token", async () => {
        const { stream } = makeStream({ tokens: false });
        stream.prefetchToken();
        await settle();
        assert.equal(stream.takeToken(), null);
    });

    test("a service that issues no tokens is not asked again until allowed; that is logged once", async () => {
        const refusal = "unavailable: This service cannot issue ElevenLabs tokens. Use the Nelta voices instead.";
        const { stream, fetched, logged } = makeStream({ tokens: refusal });
        stream.prefetchToken();
        await settle();
        for (let i = 0; i < 3; i++) {
            assert.equal(stream.takeToken(), null);
            stream.arm("voice-id", "eleven_flash_v2_5", "en");
            stream.prefetchToken();
            await settle();
        }
        assert.equal(fetched.length, 1, "asked once");
        assert.deepEqual(logged, [`direct voice: ${refusal} Not asked again until the account or the settings change.`]);

        stream.allowAgain(); // the account or the settings changed
        stream.prefetchToken();
        await settle();
        assert.equal(fetched.length, 2);
        assert.equal(logged.length, 2);

        // Other failures (signed out, offline) are asked again at the next chance.
        const other = makeStream({ tokens: "offline: connection refused" });
        for (let i = 0; i < 2; i++) {
            other.stream.prefetchToken();
            await settle();
        }
        assert.equal(other.fetched.length, 2);
        assert.deepEqual(other.logged, []);
    });
});

describe("arming", () => {
    test("two arms within 170 s for one key open one socket; later ones open another", async () => {
        const { stream, clock } = makeStream();
        stream.prefetchToken();
        await settle();
        stream.arm(VOICE, MODEL, "en");
        await until(() => voice.connections.length === 1, "the armed socket");
        clock.now += 169 * 1000;
        stream.arm(VOICE, MODEL, "en");
        await settle();
        assert.equal(voice.connections.length, 1);
        assert.deepEqual(voice.connections[0].received, [{ text: " " }]);
        assert.equal(voice.connections[0].url.searchParams.get("single_use_token"), "token-1");
        clock.now += 2 * 1000;
        stream.arm(VOICE, MODEL, "en");
        await until(() => voice.connections.length === 2, "a fresh socket");
        await until(() => voice.connections[0].socket.readyState === WebSocket.CLOSED, "the old socket closed");
    });

    test("ineligible keys and missing tokens open nothing", async () => {
        const { stream, fetched } = makeStream();
        stream.arm("google:he-IL-Wavenet-A", MODEL, "he");
        stream.arm(VOICE, "eleven_multilingual_v2", "en");
        assert.equal(fetched.length, 0);
        stream.arm(VOICE, MODEL, "en"); // no token held yet: nothing opens, a fetch starts
        await settle();
        assert.equal(voice.connections.length, 0);
        assert.equal(fetched.length, 1);
    });
});

describe("synthesis", () => {
    const speak = (connection, message) => {
        if (!message.flush) return;
        const send = (m) => connection.socket.send(JSON.stringify(m));
        send({ audio: "AAAA", alignment: { chars: ["H", "i"], charStartTimesMs: [0, 120], charDurationsMs: [120] } });
        send({ audio: null, alignment: null, normalizedAlignment: null }); // neither audio nor timings
        send("not json at all");
        send({ audio: "BBBB", alignment: null });
        send({ audio: null, isFinal: true });
    };

    test("sends the text, converts pieces, finishes on the final message, replays to late subscribers", async () => {
        voice.setReply(speak);
        const { stream } = makeStream();
        stream.prefetchToken();
        await settle();
        const taken = stream.startForRead("Hi", VOICE, MODEL, "en");
        assert.equal(taken.early, false);
        await until(() => taken.synthesis.done, "the end of the synthesis");
        assert.deepEqual(voice.connections[0].received, [{ text: " " }, { text: "Hi ", flush: true }, { text: "" }]);
        const seen = follow(taken.synthesis);
        assert.deepEqual(seen, [
            [
                "piece",
                {
                    audio_base64: "AAAA",
                    alignment: {
                        characters: ["H", "i"],
                        character_start_times_seconds: [0, 0.12],
                        character_end_times_seconds: [0.12, 0.12],
                    },
                },
            ],
            ["piece", { audio_base64: "BBBB" }],
            ["done"],
        ]);
        // The next read finds a fresh connection armed.
        await until(() => voice.connections.length === 2, "the next armed socket");
    });

    const failures = [
        ["an error message", (c, m) => m.flush && c.socket.send(JSON.stringify({ error: "quota_exceeded", message: "No credit left" })), "voice: No credit left"],
        ["an error without a message", (c, m) => m.flush && c.socket.send(JSON.stringify({ error: "invalid_voice" })), "voice: invalid_voice"],
        ["a close before any piece", (c, m) => m.flush && c.socket.close(), "voice: the voice service closed the connection"],
    ];
    for (const [name, reply, expected] of failures) {
        test(`fails once on ${name}`, async () => {
            voice.setReply(reply);
            const { stream } = makeStream();
            stream.prefetchToken();
            await settle();
            const { synthesis } = stream.startForRead("Hello", VOICE, MODEL, "");
            const seen = follow(synthesis);
            await until(() => seen.length > 0, "the failure");
            await settle();
            assert.deepEqual(seen, [["fail", expected]]);
        });
    }

    test("a socket that cannot open", async () => {
        const { stream } = makeStream({ origin: "ws://127.0.0.1:9" });
        stream.prefetchToken();
        await settle();
        const { synthesis } = stream.startForRead("Hello", VOICE, MODEL, "");
        const seen = follow(synthesis);
        await until(() => seen.length > 0, "the failure");
        assert.deepEqual(seen, [["fail", "voice: couldn't reach the voice service"]]);
    });

    test("an early synthesis is taken over only for the same key and text", async () => {
        voice.setReply(speak);
        const { stream } = makeStream();
        stream.prefetchToken();
        await settle();
        stream.speculate("Hi", VOICE, MODEL, "en");
        const early = stream.early;
        const taken = stream.startForRead("Hi", VOICE, MODEL, "en");
        assert.equal(taken.early, true);
        assert.equal(taken.synthesis, early);

        await until(() => stream.token !== null, "the next token");
        stream.speculate("Hi", VOICE, MODEL, "en");
        const replaced = stream.early;
        await until(() => stream.token !== null, "the next token");
        const other = stream.startForRead("Something else", VOICE, MODEL, "en");
        assert.equal(other.early, false);
        assert.equal(replaced.cancelled, true);
        assert.notEqual(other.synthesis, replaced);

        stream.speculate("   ", VOICE, MODEL, "en");
        assert.equal(stream.early, null);
        stream.disarm();
    });
});
