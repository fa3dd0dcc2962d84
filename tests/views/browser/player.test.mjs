// The piece player in Chromium with real MP3 pieces: streamed first piece, whole later pieces,
// word reports against the audio clock, seeking, speed, stopping and failures; and the media
// feeder that the streamed piece plays through.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { launchBrowser } from "../support/browser.mjs";
import { makeFixtures } from "../support/fixtures.mjs";
import { startServer } from "../support/server.mjs";

const FIRST = "The quick brown fox jumps over the lazy dog.";
const SECOND = "Then it runs into the forest and hides behind a tall old tree.";
const TEXT = `${FIRST} ${SECOND}`;
const SECOND_AT = FIRST.length + 1;

let fixtures;
let server;
let browser;

before(async () => {
    fixtures = makeFixtures({ first: FIRST, second: SECOND });
    server = await startServer({ fixtures: fixtures.dir });
    browser = await launchBrowser();
});

after(async () => {
    await browser?.close();
    await server?.close();
    fixtures?.remove();
});

async function openPage() {
    const page = await browser.newPage();
    await page.goto(`${server.origin}/test/player.html`);
    await page.waitForFunction(() => window.harnessReady === true);
    return page;
}

// When the fixture says a word of the read starts, in its piece's audio.
function wordStart(cs) {
    const [name, offset] = cs >= SECOND_AT ? ["second", SECOND_AT] : ["first", 0];
    return fixtures.manifest[name].alignment.character_start_times_seconds[cs - offset];
}

describe("piece player", () => {
    test("a two-piece read: words in order as the audio plays, the next piece fetched once, ahead", async (t) => {
        const page = await openPage();
        const result = await page.evaluate(
            async ({ text, first, second }) => {
                const h = window.harness;
                h.scriptStream({ name: "first", parts: 3 });
                h.scriptWhole({ [second]: "second" });
                h.start(text);
                await h.waitFor((e) => e.type === "end", "the end of the read");
                return {
                    events: h.state.events,
                    stream: h.host.callsOf("nelta_tts_stream"),
                    whole: h.host.callsOf("nelta_tts"),
                    logs: h.logs(),
                };
            },
            { text: TEXT, first: FIRST, second: SECOND },
        );
        const words = result.events.filter((e) => e.type === "word");
        for (const w of words) t.diagnostic(`onWord ${w.cs}-${w.ce} "${w.word}" at ${w.t.toFixed(3)}s of piece ${w.index}`);

        // Reported words are words of the text, strictly in order, each once its audio has begun.
        const expected = [...TEXT.matchAll(/\S+/g)].map((m) => ({ cs: m.index, ce: m.index + m[0].length }));
        assert.ok(words.length >= expected.length - 2, `only ${words.length} words reported`);
        for (const w of words) assert.ok(expected.some((e) => e.cs === w.cs && e.ce === w.ce), `not a word: ${w.cs}-${w.ce}`);
        for (let i = 1; i < words.length; i++) assert.ok(words[i].cs > words[i - 1].cs, "words out of order");
        for (const w of words) {
            assert.equal(w.index, w.cs >= SECOND_AT ? 1 : 0);
            assert.ok(w.t >= wordStart(w.cs), `"${w.word}" reported at ${w.t} before it starts at ${wordStart(w.cs)}`);
        }
        assert.equal(words[0].word, "The");
        assert.equal(words.at(-1).word, "tree.");

        // The first piece streamed, the second fetched whole, once, before the first had finished.
        assert.equal(result.stream.length, 1);
        assert.deepEqual(
            { ...result.stream[0], onPiece: undefined },
            {
                text: FIRST,
                voiceId: "EXAVITQu4vr4xnSDxMaL",
                modelId: "eleven_flash_v2_5",
                languageCode: "en",
                first: true,
                prevText: null,
                nextText: null,
                translateTo: null,
                engine: null,
                onPiece: undefined,
            },
        );
        assert.equal(result.whole.length, 1);
        assert.equal(result.whole[0].text, SECOND);
        assert.equal(result.whole[0].first, false);
        assert.equal(result.whole[0].prevText, FIRST);
        assert.equal(result.whole[0].nextText, null);
        const fetch = result.events.find((e) => e.type === "fetch");
        assert.equal(fetch.ended, false);
        assert.ok(result.events.indexOf(fetch) < result.events.findIndex((e) => e.type === "word" && e.cs >= SECOND_AT));

        assert.deepEqual(result.events.filter((e) => e.type === "start").length, 1);
        // The read's audio starts at its first word, past the silence the codec puts before it.
        const started = result.events.find((e) => e.type === "start");
        assert.ok(started.t >= wordStart(0) - 0.002, `the audio started at ${started.t}s, before the first word at ${wordStart(0)}s`);
        assert.ok(result.logs.some((line) => /^timing: first audio \d+ms \(streamed\)$/.test(line)), result.logs.join("\n"));
        assert.ok(
            result.logs.some((line) =>
                /^playback (advancing|STALLED) t=\d+\.\d\d routed=true ctx=running vol=1 muted=false readyState=\d paused=false err=0 sink=default$/.test(line),
            ),
            result.logs.join("\n"),
        );

        // After the end, a seek plays again from the given word.
        const lazy = TEXT.indexOf("lazy");
        const again = await page.evaluate(async (at) => {
            const h = window.harness;
            const count = h.state.events.length;
            const ok = h.state.player.seek(at + 1);
            const word = await h.waitFor((e, i) => h.state.events.indexOf(e) >= count && e.type === "word", "a word after the seek");
            return { ok, word };
        }, lazy);
        assert.equal(again.ok, true);
        assert.equal(again.word.cs, lazy);
        await page.close();
    });

    test("seek into a later piece, speed, and stop", async () => {
        const page = await openPage();
        const forest = TEXT.indexOf("forest");
        const result = await page.evaluate(
            async ({ text, second, forest }) => {
                const h = window.harness;
                h.scriptStream({ name: "first", parts: 2 });
                h.scriptWhole({ [second]: "second" });
                h.start(text);
                await h.waitFor((e) => e.type === "start", "playback");
                const count = h.state.events.length;
                const ok = h.state.player.seek(forest + 3);
                const word = await h.waitFor((e) => h.state.events.indexOf(e) >= count && e.type === "word", "the sought word");
                await new Promise((resolve) => setTimeout(resolve, 100));
                const element = h.element();
                const atSeek = { index: h.state.player.player.index, time: element.currentTime };
                h.state.player.setRate(1.5);
                const rate = { rate: element.playbackRate, pitch: element.preservesPitch };
                const urls = [...h.state.player.player.urls];
                h.state.player.stop();
                const stopped = {
                    paused: element.paused,
                    src: element.getAttribute("src"),
                    urls: h.state.player.player.urls.size,
                    seek: h.state.player.seek(0),
                };
                const loadable = await Promise.all(
                    urls.map(
                        (url) =>
                            new Promise((resolve) => {
                                const request = new XMLHttpRequest();
                                request.open("GET", url);
                                request.onload = () => resolve(true);
                                request.onerror = () => resolve(false);
                                request.send();
                            }),
                    ),
                );
                const afterStop = h.state.events.length;
                await new Promise((resolve) => setTimeout(resolve, 500));
                return { ok, word, atSeek, rate, stopped, loadable, late: h.state.events.slice(afterStop), logs: h.logs() };
            },
            { text: TEXT, second: SECOND, forest },
        );
        assert.equal(result.ok, true);
        assert.equal(result.word.cs, forest);
        assert.equal(result.word.word, "forest");
        assert.equal(result.atSeek.index, 1);
        assert.ok(result.atSeek.time >= wordStart(forest), `element at ${result.atSeek.time}`);
        const seekLine = `seek: char ${forest + 3} -> chunk 1, word 5 at ${wordStart(forest).toFixed(2)}s`;
        assert.ok(result.logs.includes(seekLine), `${seekLine} not in\n${result.logs.join("\n")}`);
        assert.deepEqual(result.rate, { rate: 1.5, pitch: true });
        assert.deepEqual(result.stopped, { paused: true, src: null, urls: 0, seek: false });
        assert.ok(result.loadable.length > 0);
        assert.deepEqual(result.loadable, result.loadable.map(() => false));
        assert.deepEqual(result.late, []);
        await page.close();
    });

    test("a stopped player ignores a stream that goes on", async () => {
        const page = await openPage();
        const result = await page.evaluate(async (text) => {
            const h = window.harness;
            let streamed = null;
            const finished = new Promise((resolve) => (streamed = resolve));
            const send = h.pieces("first", 4);
            h.host.handle("nelta_tts_stream", async ({ onPiece }) => {
                for (const piece of send) {
                    onPiece.send(piece);
                    await new Promise((resolve) => setTimeout(resolve, 150));
                }
                onPiece.send({ end: true });
                streamed();
                return null;
            });
            h.scriptWhole({});
            h.start(text);
            await h.waitFor((e) => e.type === "start", "playback");
            h.state.player.stop();
            const count = h.state.events.length;
            await finished;
            return { late: h.state.events.slice(count), src: h.element().getAttribute("src") };
        }, TEXT);
        assert.deepEqual(result.late, []);
        assert.equal(result.src, null);
        await page.close();
    });

    test("a translated read shows the translation and lights its words", async () => {
        const page = await openPage();
        const source = "Der schnelle Fuchs springt. Dann läuft er in den Wald und versteckt sich.";
        const result = await page.evaluate(
            async ({ source }) => {
                const h = window.harness;
                h.scriptStream({ name: "first", parts: 2, translated: true });
                h.scriptWhole({ "Dann läuft er in den Wald und versteckt sich.": "second" }, { translated: true });
                h.start(source, { rate: 2, languageCode: "en", translateTo: "en", translateEngine: "offline", sourceLang: "de" });
                await h.waitFor((e) => e.type === "end", "the end of the read");
                return {
                    events: h.state.events,
                    stream: h.host.callsOf("nelta_tts_stream"),
                    whole: h.host.callsOf("nelta_tts"),
                };
            },
            { source },
        );
        const texts = result.events.filter((e) => e.type === "text").map((e) => e.text);
        assert.equal(texts.at(-1), TEXT);
        // Offsets are in the translated text; the words of the second translation follow the first's.
        const words = result.events.filter((e) => e.type === "word").map((e) => TEXT.slice(e.cs, e.ce));
        assert.equal(words[0], "The");
        assert.equal(words.at(-1), "tree.");
        for (const w of words) assert.ok(TEXT.split(" ").includes(w), w);
        assert.deepEqual(
            [result.stream[0].text, result.stream[0].translateTo, result.stream[0].engine, result.stream[0].first],
            ["Der schnelle Fuchs springt.", "en", "fast", true],
        );
        assert.deepEqual(
            [result.whole[0].translateTo, result.whole[0].engine, result.whole[0].prevText, result.whole[0].nextText],
            ["en", "fast", null, null],
        );
        await page.close();
    });

    const failures = [
        {
            name: "a stream failing before audio fails the read before anything plays",
            stream: { name: "first", failAt: 0, message: "limit: weekly words used up" },
            error: "limit: weekly words used up",
            started: false,
        },
        {
            name: "a stream failing after audio stops the player",
            stream: { name: "first", parts: 3, gap: 200, failAt: 2, message: "offline: connection reset" },
            error: "offline: connection reset",
            started: true,
            stoppedAfter: true,
        },
        {
            name: "a stream without audio",
            stream: { name: "first", silent: true },
            error: "voice: The voice service sent no audio.",
            started: false,
            log: `voice sent no audio (streamed, ${FIRST.length} chars)`,
        },
        {
            name: "a later piece that fails is reported when it is due",
            stream: { name: "first", parts: 1 },
            wholeFails: "signin",
            error: "signin",
            started: true,
        },
    ];
    for (const failure of failures) {
        test(failure.name, async () => {
            const page = await openPage();
            const result = await page.evaluate(
                async ({ text, failure }) => {
                    const h = window.harness;
                    h.scriptStream(failure.stream);
                    h.scriptWhole({}, { failWith: failure.wholeFails ?? null });
                    h.start(text);
                    await h.waitFor((e) => e.type === "error", "the failure");
                    await new Promise((resolve) => setTimeout(resolve, 300));
                    return {
                        events: h.state.events.map((e) => e.type),
                        errors: h.state.events.filter((e) => e.type === "error").map((e) => e.message),
                        src: h.element().getAttribute("src"),
                        stopped: h.state.player.player.stopped,
                        logs: h.logs(),
                    };
                },
                { text: TEXT, failure },
            );
            assert.deepEqual(result.errors, [failure.error]);
            assert.equal(result.events.includes("start"), failure.started);
            assert.equal(result.events.includes("end"), false);
            if (failure.stoppedAfter) {
                assert.equal(result.stopped, true);
                assert.equal(result.src, null);
            }
            if (failure.log) assert.ok(result.logs.includes(failure.log), result.logs.join("\n"));
            await page.close();
        });
    }
});

describe("media feeder", () => {
    // Parts come before the source opens, and faster than the buffer takes them; the end comes
    // while some are still queued. All of them must be in, in order, before the stream ends.
    test("parts given early and all at once are appended in order, and the stream ends after the last", async () => {
        const page = await openPage();
        const result = await page.evaluate(async () => {
            const { MediaFeeder } = await import("/views/js/media-feeder.js");
            const { base64ToBytes, joinBytes } = await import("/views/js/audio.js");
            const parts = window.harness.pieces("second", 5).map((piece) => base64ToBytes(piece.audio_base64));
            const errors = [];
            const feeder = new MediaFeeder((error) => errors.push(String(error)));
            const streamed = new Audio();
            streamed.src = feeder.url;
            feeder.append(parts[0]);
            await new Promise((resolve) => feeder.source.addEventListener("sourceopen", resolve, { once: true }));
            for (const part of parts.slice(1)) feeder.append(part);
            feeder.end();
            const ended = await Promise.race([
                new Promise((resolve) => feeder.source.addEventListener("sourceended", () => resolve(true), { once: true })),
                new Promise((resolve) => setTimeout(() => resolve(false), 5000)),
            ]);
            const whole = new Audio(URL.createObjectURL(new Blob([joinBytes(parts)], { type: "audio/mpeg" })));
            await new Promise((resolve) => whole.addEventListener("loadedmetadata", resolve, { once: true }));
            const ranges = streamed.buffered;
            return { ended, errors, ranges: ranges.length, buffered: ranges.length ? ranges.end(0) : 0, whole: whole.duration };
        });
        assert.equal(result.ended, true, "the stream ended");
        assert.deepEqual(result.errors, []);
        assert.equal(result.ranges, 1, "one unbroken range");
        assert.ok(Math.abs(result.buffered - result.whole) < 0.1, `buffered ${result.buffered}s of the recording's ${result.whole}s`);
        await page.close();
    });
});
