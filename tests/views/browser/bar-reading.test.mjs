// The bar in Chromium reading real MP3 pieces: words lighting up, seeking, toggling, speed,
// formatting, the statistics record, and the core's defaults under the settings.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { barFixtures, calls, emitted, emitTo, openBar, status, until, watchWords } from "../support/bar.mjs";
import { launchBrowser } from "../support/browser.mjs";
import { startServer } from "../support/server.mjs";

const FIRST = "The quick brown fox jumps over the lazy dog.";
const REST = "Then it runs into the forest and hides behind a tall old tree.";
const TEXT = `${FIRST} ${REST}`;
const WORDS = TEXT.split(" ");
const GERMAN = "Der schnelle braune Fuchs springt über den faulen Hund.";
const HEADED = "Foxes\nThe quick brown fox jumps over the lazy dog.";

let fixtures;
let server;
let browser;

before(async () => {
    fixtures = barFixtures([TEXT, HEADED], [GERMAN]);
    server = await startServer({ fixtures: fixtures.dir });
    browser = await launchBrowser();
});

after(async () => {
    await browser?.close();
    await server?.close();
    fixtures?.remove();
});

const phase = (page) => page.getAttribute("#bar", "data-phase");
const untilPhase = (page, wanted) =>
    until(page, (p) => document.querySelector("#bar").dataset.phase === p, wanted, `phase ${wanted}`);
const untilWord = (page, index) =>
    until(page, (i) => Number(document.querySelector("#bar .w.now")?.dataset.index ?? -1) >= i, index, `word ${index}`);
const words = (page) => page.evaluate(() => window.nowWords.slice());
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const noAutoHide = () => {
    window.barHost.settings.autoHide = false;
};

function assertAscending(list, label) {
    for (let i = 1; i < list.length; i++) assert.ok(list[i] > list[i - 1], `${label}: ${list.join(",")}`);
}

describe("bar: reading", () => {
    test("a read lights its words in order, names its source, ends Done with one record, and hides", async () => {
        const page = await openBar(browser, server);
        await watchWords(page);
        await emitTo(page, "nelta:read", { text: TEXT, source: "Firefox" });
        await until(page, () => document.querySelector("#bar .status-label").textContent === "Reading from Firefox", null, "the source");
        await untilPhase(page, "idle");
        assert.equal(await status(page), "Done");

        const lit = await words(page);
        assert.equal(lit[0], 0);
        assert.equal(lit.at(-1), WORDS.length - 1);
        assert.ok(lit.length >= WORDS.length - 2, `only ${lit.length} words lit`);
        assertAscending(lit, "words");
        const spans = await page.$$eval("#bar .panel .w", (nodes) => nodes.map((n) => [n.dataset.index, n.textContent]));
        assert.deepEqual(spans, WORDS.map((w, i) => [String(i), w]));
        assert.equal(await page.textContent("#bar .panel"), TEXT);

        const records = await calls(page, "stats_record");
        assert.equal(records.length, 1);
        const { startedAt, durationMs, ...event } = records[0].event;
        assert.ok(startedAt > 0 && durationMs > 0);
        assert.deepEqual(event, {
            sourceApp: "Firefox",
            provider: "nelta",
            chars: TEXT.length,
            words: WORDS.length,
            wordsReached: WORDS.length,
            rate: 1,
            completed: true,
            text: TEXT,
        });
        assert.deepEqual(await emitted(page), ["nelta:read-started", "nelta:read-ended"]);
        assert.deepEqual((await calls(page, "set_playing")).map((a) => a.playing), [true, false]);
        await until(page, () => window.neltaTestHost.callsOf("hide_bar").length === 1, null, "the bar hidden after the end");
        await page.close();
    });

    test("click-to-seek into the later piece, no seek over a selection, and a click after the end plays again", async () => {
        const page = await openBar(browser, server, { before: noAutoHide });
        await watchWords(page);
        await emitTo(page, "nelta:read", { text: TEXT, source: null });
        await untilWord(page, 1);
        const forest = WORDS.indexOf("forest");
        const before = (await words(page)).length;
        await page.click(`#bar .w[data-index="${forest}"]`);
        await untilWord(page, forest + 2);
        const afterSeek = (await words(page)).slice(before);
        assert.equal(afterSeek[0], forest, afterSeek.join(","));
        assertAscending(afterSeek, "after the seek");
        assert.deepEqual((await calls(page, "nelta_tts")).map((a) => a.text), [REST]);
        await untilPhase(page, "idle");

        // Selecting inside a word with the mouse ends in a click on it: that is not a seek.
        const lazy = WORDS.indexOf("lazy");
        const box = await page.locator(`#bar .w[data-index="${lazy}"]`).boundingBox();
        await page.mouse.move(box.x + 1, box.y + box.height / 2);
        await page.mouse.down();
        await page.mouse.move(box.x + box.width - 1, box.y + box.height / 2, { steps: 4 });
        await page.mouse.up();
        assert.notEqual(await page.evaluate(() => getSelection().toString()), "");
        await sleep(300);
        assert.equal(await phase(page), "idle");
        assert.equal(await page.$("#bar .w.now"), null);

        await page.evaluate(() => getSelection().removeAllRanges());
        const ended = (await words(page)).length;
        await page.click(`#bar .w[data-index="${lazy}"]`);
        await untilWord(page, lazy + 1);
        const replay = (await words(page)).slice(ended);
        assert.equal(replay[0], lazy);
        assertAscending(replay, "replay");
        assert.equal(await phase(page), "playing");
        // The replay belongs to the read that was already recorded.
        assert.equal((await calls(page, "stats_record")).length, 1);
        await page.close();
    });

    test("toggle pauses and resumes, holds a piece that arrives while paused, and reads the last text again", async () => {
        const page = await openBar(browser, server, {
            before: () => {
                window.barHost.settings.autoHide = false;
                window.barHost.delay = 400;
                window.barHost.holdEnd = true; // neither read ends before the test stops it
            },
        });
        await watchWords(page);
        await emitTo(page, "nelta:read", { text: FIRST, source: "Notes" });
        // Paused while still fetching: the audio must not start when it arrives.
        await page.keyboard.press("Space");
        assert.equal(await status(page), "Paused");
        await until(page, () => window.neltaTestHost.callsOf("nelta_tts_stream").length === 1, null, "the stream call");
        await sleep(1200);
        assert.deepEqual(await words(page), []);
        assert.equal(await status(page), "Paused");
        await emitTo(page, "nelta:toggle");
        await untilWord(page, 2);
        assert.equal(await status(page), "Reading from Notes");
        assert.equal(await page.getAttribute("#bar .play", "title"), "Pause (Space)");

        // Playing → paused: the words stand still.
        await page.keyboard.press("Space");
        assert.equal(await phase(page), "paused");
        assert.equal(await page.getAttribute("#bar .play", "title"), "Play (Space)");
        const held = (await words(page)).length;
        // Longer than an idle output waits before it is suspended: a paused read keeps it.
        await sleep(2300);
        assert.equal((await words(page)).length, held);
        assert.equal(await page.evaluate(async () => (await import("./js/audio.js")).contextState()), "running");
        await page.click("#bar .play");
        await untilWord(page, (await words(page)).at(-1) + 1);

        // Stopped, then toggled from idle: the same text is read again from the start.
        await page.click("#bar .stop");
        assert.equal(await phase(page), "idle");
        assert.equal(await page.isDisabled("#bar .stop"), true);
        await page.keyboard.press("Space");
        await untilWord(page, 0);
        assert.equal((await calls(page, "nelta_tts_stream")).length, 2);
        assert.deepEqual(await emitted(page), ["nelta:read-started", "nelta:read-ended", "nelta:read-started"]);

        // Escape stops and hides at once.
        await page.keyboard.press("Escape");
        assert.equal((await calls(page, "hide_bar")).length, 1);
        assert.equal(await phase(page), "idle");
        assert.equal((await calls(page, "set_playing")).at(-1).playing, false);
        await page.close();
    });

    test("speed: steps of 0.1 within 0.5 and 3.0, saved once after the changes stop", async () => {
        const page = await openBar(browser, server);
        for (let i = 0; i < 25; i++) await page.keyboard.press("ArrowUp");
        assert.equal(await page.textContent("#bar .rate"), "3.0×");
        assert.equal(await page.isDisabled("#bar .faster"), true);
        assert.equal((await calls(page, "save_settings")).length, 0);
        await until(page, () => window.neltaTestHost.callsOf("save_settings").length > 0, null, "the save");
        await sleep(800);
        let saves = await calls(page, "save_settings");
        assert.equal(saves.length, 1);
        assert.equal(saves[0].settings.rate, 3);
        assert.equal(saves[0].settings.hotkey, "Ctrl+Alt");

        await page.click("#bar .slower");
        for (let i = 0; i < 30; i++) await page.keyboard.press("ArrowDown");
        assert.equal(await page.textContent("#bar .rate"), "0.5×");
        await until(page, () => window.neltaTestHost.callsOf("save_settings").length > 1, null, "the second save");
        await sleep(800);
        saves = await calls(page, "save_settings");
        assert.equal(saves.length, 2);
        assert.equal(saves[1].settings.rate, 0.5);

        // A read started now plays at that speed (and cannot end before the stop below).
        await page.evaluate(() => (window.barHost.holdEnd = true));
        await emitTo(page, "nelta:read", { text: FIRST });
        await untilWord(page, 0);
        await page.click("#bar .stop");
        const [record] = (await calls(page, "stats_record")).map((a) => a.event);
        assert.equal(record.rate, 0.5);
        await page.close();
    });

    test("statistics: nothing for a read stopped before its first word; one record per read", async () => {
        const page = await openBar(browser, server, { before: noAutoHide });
        await page.evaluate(() => (window.barHost.hold = true));
        await emitTo(page, "nelta:read", { text: TEXT, source: "Firefox" });
        await untilPhase(page, "loading");
        await page.click("#bar .stop");
        assert.deepEqual(await calls(page, "stats_record"), []);

        await page.evaluate(() => (window.barHost.hold = false));
        await emitTo(page, "nelta:read", { text: TEXT, source: "Firefox" });
        await untilWord(page, 4);
        // The next read ends this one: recorded once, not completed, up to the lit word.
        await emitTo(page, "nelta:read", { text: FIRST, source: "Mail" });
        let records = (await calls(page, "stats_record")).map((a) => a.event);
        assert.equal(records.length, 1);
        assert.equal(records[0].completed, false);
        assert.ok(records[0].wordsReached >= 5 && records[0].wordsReached < WORDS.length, `${records[0].wordsReached}`);
        assert.equal(records[0].sourceApp, "Firefox");
        await untilPhase(page, "idle");
        records = (await calls(page, "stats_record")).map((a) => a.event);
        assert.equal(records.length, 2);
        assert.deepEqual([records[1].sourceApp, records[1].completed, records[1].wordsReached], ["Mail", true, 9]);
        await page.close();
    });

    test("a format payload that comes before its read formats it; one for another text does not", async () => {
        const page = await openBar(browser, server, { before: noAutoHide });
        const runs = [
            { text: "Foxes\n", bold: false, italic: false, size: 18, heading: 0 },
            { text: "The quick brown ", bold: false, italic: false, size: 11, heading: 0 },
            { text: "fox", bold: true, italic: true, size: 11, heading: 0 },
            { text: " jumps over the lazy dog.", bold: false, italic: false, size: 11, heading: 0 },
        ];
        await emitTo(page, "nelta:format", { text: HEADED, runs });
        await emitTo(page, "nelta:read", { text: HEADED, source: "Writer" });
        const classes = () => page.$$eval("#bar .w", (nodes) => nodes.map((n) => [n.textContent, [...n.classList].filter((c) => !["w", "sent", "now"].includes(c))]));
        const formatted = await classes();
        assert.deepEqual(formatted.slice(0, 5), [
            ["Foxes", ["h1"]],
            ["The", []],
            ["quick", []],
            ["brown", []],
            ["fox", ["b", "i"]],
        ]);
        await emitTo(page, "nelta:format", { text: "something else", runs });
        await emitTo(page, "nelta:read", { text: FIRST });
        assert.ok((await classes()).every(([, list]) => list.length === 0));
        await page.close();
    });

    test("a translation without its player: a click on a word does nothing", async () => {
        const page = await openBar(browser, server, {
            before: (german) => {
                window.barHost.settings.autoHide = false;
                window.barHost.holdEnd = true; // the stop below always comes before the end
                window.barHost.settings.translateTo = "de";
                window.barHost.translation = { "The quick brown fox jumps over the lazy dog.": german };
            },
            arg: GERMAN,
        });
        await emitTo(page, "nelta:read", { text: FIRST, source: "Firefox" });
        await until(page, () => document.querySelector("#bar .panel").textContent.startsWith("Der"), null, "the translation shown");
        await until(page, () => document.querySelector("#bar .status-label").textContent === "Reading from Firefox · in German", null, "the label");
        // Stopped once it plays: a click while the controls are redrawn for the start could miss.
        // The stream's end is held, so the read is still under way however slow the click.
        await untilPhase(page, "playing");
        await page.click("#bar .stop");
        await untilPhase(page, "idle");
        const streams = (await calls(page, "nelta_tts_stream")).length;
        await page.click('#bar .w[data-index="2"]');
        await sleep(300);
        assert.equal(await phase(page), "idle");
        assert.equal((await calls(page, "nelta_tts_stream")).length, streams);
        assert.equal(await page.$("#bar .w.now"), null);
        await page.close();
    });
});

describe("bar: direct tokens", () => {
    const tokenCalls = async (page) => (await calls(page, "nelta_direct_token")).length;

    test("asked for only with the Nelta voices, and not again once the service says it issues none", async () => {
        const other = await openBar(browser, server, { before: () => (window.barHost.settings.provider = "elevenlabs") });
        for (let i = 0; i < 3; i++) await emitTo(other, "nelta:arm");
        assert.equal(await tokenCalls(other), 0, "another engine asks for no token");
        await other.close();

        const refusal = "unavailable: This service cannot issue ElevenLabs tokens. Use the Nelta voices instead.";
        const page = await openBar(browser, server, {
            before: (error) => {
                window.barHost.settings.provider = "nelta";
                window.barHost.directTokenError = error;
            },
            arg: refusal,
        });
        await until(page, () => window.neltaTestHost.callsOf("client_log").some((c) => c.message.startsWith("direct voice: unavailable:")), null, "the refusal logged");
        for (let i = 0; i < 3; i++) {
            await emitTo(page, "nelta:arm");
            await emitTo(page, "nelta:disarm");
        }
        await emitTo(page, "nelta:auth", { signedIn: true, email: "reader@example.com", plan: "free" });
        await emitTo(page, "nelta:auth", { signedIn: true, email: "reader@example.com", plan: "free" });
        await emitTo(page, "nelta:arm");
        assert.equal(await tokenCalls(page), 1, "asked once");
        assert.equal((await calls(page, "client_log")).filter((c) => c.message.startsWith("direct voice:")).length, 1, "logged once");

        // Another account may be served otherwise: asked again.
        await emitTo(page, "nelta:auth", { signedIn: true, email: "other@example.com", plan: "pro" });
        await emitTo(page, "nelta:arm");
        await until(page, () => window.neltaTestHost.callsOf("nelta_direct_token").length === 2, null, "asked again");
        await page.close();
    });
});

describe("bar: the core's defaults", () => {
    // A record with empty fields falls back to what the core answers for defaults, never to
    // values of the views' own: here the core's defaults differ from the views' first-paint ones.
    test("an empty hotkey and model, and a voice of no English read, take the core's defaults", async () => {
        const page = await openBar(browser, server, {
            before: () => {
                Object.assign(window.barHost.defaults, { hotkey: "Ctrl+Shift", elevenModelId: "eleven_turbo_v2_5", elevenVoiceId: "JBFqnCBsd6RMkjVDRZzb" });
                Object.assign(window.barHost.settings, { hotkey: "", elevenModelId: "", elevenVoiceId: "not-an-english-voice", autoHide: false });
            },
        });
        await emitTo(page, "nelta:empty", { needsPermission: false, translocated: false, lostPermission: false });
        assert.equal(await page.textContent("#bar .note-text"), "Select some text first, then press Ctrl+Shift.");

        await emitTo(page, "nelta:read", { text: TEXT, source: "Firefox" });
        await untilPhase(page, "idle");
        assert.equal(await status(page), "Done");
        const asked = [...(await calls(page, "nelta_tts_stream")), ...(await calls(page, "nelta_tts"))];
        assert.equal(asked.length, 2, "both pieces");
        for (const args of asked) assert.deepEqual([args.modelId, args.voiceId], ["eleven_turbo_v2_5", "JBFqnCBsd6RMkjVDRZzb"]);
        await page.close();
    });
});
