// The first piece over the direct stream in Chromium: a loopback socket server speaks the
// stream-input messages with real MP3 audio; the player plays it, bills it, or falls back.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, beforeEach, describe, test } from "node:test";

import { launchBrowser } from "../support/browser.mjs";
import { makeFixtures } from "../support/fixtures.mjs";
import { startServer } from "../support/server.mjs";
import { startVoiceSocket, streamMessages } from "../support/voice-socket.mjs";

const FIRST = "Direct words come first and quickly.";
const SECOND = "Then the rest follows from the server.";
const TEXT = `${FIRST} ${SECOND}`;

let fixtures;
let server;
let voice;
let browser;
let direct;

before(async () => {
    fixtures = makeFixtures({ first: FIRST, second: SECOND });
    const bytes = new Uint8Array(fs.readFileSync(path.join(fixtures.dir, fixtures.manifest.first.file)));
    direct = streamMessages(bytes, fixtures.manifest.first.alignment, 3);
    server = await startServer({ fixtures: fixtures.dir });
    voice = await startVoiceSocket();
    browser = await launchBrowser();
});

after(async () => {
    await browser?.close();
    await voice?.close();
    await server?.close();
    fixtures?.remove();
});

beforeEach(() => {
    voice.connections.length = 0;
});

const send = (connection, messages) => {
    for (const message of messages) connection.socket.send(JSON.stringify(message));
};

// Runs a read with the direct stream; `reply` is the socket server's behaviour.
async function read(reply) {
    voice.setReply((connection, message) => message.flush && reply(connection));
    const page = await browser.newPage();
    await page.goto(`${server.origin}/test/player.html`);
    await page.waitForFunction(() => window.harnessReady === true);
    const result = await page.evaluate(
        async ({ origin, text, second }) => {
            const h = window.harness;
            await h.useDirect(origin);
            h.scriptStream({ name: "first", parts: 2 });
            h.scriptWhole({ [second]: "second" });
            h.start(text, { rate: 2 });
            await h.waitFor((e) => e.type === "end" || e.type === "error", "the end of the read");
            return {
                events: h.state.events,
                stream: h.host.callsOf("nelta_tts_stream").length,
                bills: h.host.callsOf("nelta_bill"),
                logs: h.logs(),
            };
        },
        { origin: voice.origin, text: TEXT, second: SECOND },
    );
    await page.close();
    return result;
}

const firstAudio = (logs) => logs.map((line) => line.match(/^timing: first audio \d+ms \((.*)\)$/)?.[1]).find(Boolean);

describe("direct stream in the player", () => {
    test("pieces from the socket play with their words, and the words are billed", async () => {
        const result = await read((connection) => send(connection, direct));
        const words = result.events.filter((e) => e.type === "word" && e.index === 0).map((e) => e.word);
        assert.deepEqual(words, FIRST.split(" "));
        assert.ok(result.events.some((e) => e.type === "end"));
        assert.equal(result.stream, 0);
        assert.deepEqual(result.bills, [{ words: 6 }]);
        assert.equal(firstAudio(result.logs), "direct");

        const [used, armed] = voice.connections;
        assert.equal(used.url.pathname, "/v1/text-to-speech/EXAVITQu4vr4xnSDxMaL/stream-input");
        assert.equal(used.url.searchParams.get("single_use_token"), "token-1");
        assert.equal(used.url.searchParams.get("language_code"), "en");
        assert.deepEqual(used.received, [{ text: " " }, { text: `${FIRST} `, flush: true }, { text: "" }]);
        // A fresh connection is armed for the next read with the next token.
        assert.equal(armed.url.searchParams.get("single_use_token"), "token-2");
    });

    const fallbacks = [
        {
            name: "an error before audio",
            reply: (connection) => send(connection, [{ error: "quota_exceeded", message: "No credit left" }]),
            log: "direct voice failed, using the server: voice: No credit left",
            mode: "streamed after direct failed",
        },
        {
            name: "a close before audio",
            reply: (connection) => connection.socket.close(),
            log: "direct voice failed, using the server: voice: the voice service closed the connection",
            mode: "streamed after direct failed",
        },
        {
            name: "a final message without audio",
            reply: (connection) => send(connection, [{ audio: null, isFinal: true, alignment: { chars: ["D"], charStartTimesMs: [0] } }]),
            log: "direct voice sent no audio, using the server",
            mode: "streamed after direct sent no audio",
        },
    ];
    for (const fallback of fallbacks) {
        test(`falls back to the server stream on ${fallback.name}`, async () => {
            const result = await read(fallback.reply);
            assert.ok(result.logs.includes(fallback.log), result.logs.join("\n"));
            assert.equal(result.stream, 1);
            assert.equal(firstAudio(result.logs), fallback.mode);
            assert.deepEqual(result.bills, []);
            assert.ok(result.events.some((e) => e.type === "end"));
        });
    }

    test("an error after audio fails the read without a second voice", async () => {
        const result = await read((connection) => {
            send(connection, direct.slice(0, 1));
            setTimeout(() => send(connection, [{ error: "server_error", message: "Synthesis broke" }]), 400);
        });
        const errors = result.events.filter((e) => e.type === "error").map((e) => e.message);
        assert.deepEqual(errors, ["voice: Synthesis broke"]);
        assert.ok(result.events.some((e) => e.type === "start"));
        assert.equal(result.stream, 0);
        assert.deepEqual(result.bills, []);
    });
});
