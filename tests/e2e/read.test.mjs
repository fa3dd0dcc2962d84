// A read as a user makes one: text selected in another application, Ctrl+Alt pressed and
// released, the bar reading it aloud with each word lit as it sounds. Everything is real: the
// program under a private desktop session with the accessibility bus and a keyring, PulseAudio
// with a null sink, the local service with a signed-in user, the GTK test document holding the
// text, XTest for the keys, and the bar's page attached over the remote-debugging port.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import {
    Product,
    TextApp,
    activeWindow,
    chord,
    click,
    elementOnScreen,
    heldChord,
    movePointer,
    resetWatch,
    sleep,
    until,
    viewableWindows,
    watched,
} from "./desktop.mjs";

const READ_LIMIT_MS = 60000;
// Long enough to pause, resume and seek in while it is read.
const LONG =
    "The river bends twice before it reaches the town. Boats wait at the first bend while the " +
    "tide turns, and the pilots trade news over the water. By evening the lamps along the quay " +
    "are lit, and the last ferry leaves for the far shore with its bell ringing slowly.";

let product;
let program;
let service;
let bar;

before(async () => {
    // The bar stays up after a read, so its place can be checked after a short read too.
    product = await Product.start({ settings: { autoHide: false } });
    ({ program, service, bar } = product);
});

after(async () => {
    await product?.stop();
});

const withTextApp = (args, fn) => product.withTextApp(args, fn);

test("Ctrl+Alt over a selected paragraph reads it aloud with the words lit in order", async () => {
    const paragraph = TextApp.FIRST;
    await withTextApp(["--select", "0", String(paragraph.length)], async (app) => {
        const pointer = { x: 900, y: 400 };
        movePointer(pointer.x, pointer.y);
        const before = await bar.evaluate(() => window.nelta.invoke("auth_status"));
        await resetWatch(bar);
        const logStart = program.log().length;

        await chord("Control_L", "Alt_L");

        const lines = () => program.linesSince(logStart);
        await until("the capture's lines", () => lines().some((l) => l.includes("timing: show_bar ")));
        const log = lines();
        assert.ok(
            log.some((l) => /chord release: peak={Ctrl, Alt} matches=true .* -> fire=true/.test(l)),
            "the chord's release fires",
        );
        assert.ok(
            log.some((l) => l.includes(`captured ${paragraph.length} chars from Some("Text App")`)),
            "the whole paragraph, named after its window",
        );
        assert.ok(log.some((l) => /timing: speculation \d+ms, .*, via \w+, fire->captured \d+ms/.test(l)));
        assert.ok(log.some((l) => /timing: show_bar \d+ms, fire->emit \d+ms/.test(l)));

        // Shown under the pointer, centred on it, while the document keeps the keyboard.
        const underPointer = (w) =>
            Math.abs(w.x + w.width / 2 - pointer.x) <= 2 && w.y > pointer.y && w.y < pointer.y + 80;
        let bars = [];
        await until("the bar mapped, centred just below the pointer", () => {
            bars = viewableWindows("^Nelta$");
            return bars.length === 1 && underPointer(bars[0]);
        }, 5000).catch((error) => {
            throw new Error(`${error.message}: ${JSON.stringify(bars)}`);
        });
        assert.equal(activeWindow(), Number(app.window), "the document keeps the focus");
        assert.equal(await bar.evaluate(() => document.visibilityState), "visible");

        // The sound reaches the sound server while the words light up.
        await until("a word lit", async () => (await watched(bar)).words.length > 0, READ_LIMIT_MS);
        await until("a playback stream on the sound server", () => product.sound.streams().length > 0, 10000);

        await until("the read's end", async () => (await watched(bar)).statuses.includes("Done"), READ_LIMIT_MS);
        const { words, progress, statuses, auth, total } = await watched(bar);
        assert.ok(total >= 10, `the paragraph laid out as words (${total})`);
        assert.ok(statuses.some((s) => s.startsWith("Reading")), `read: ${statuses.join(" → ")}`);

        const indices = words.map((w) => w.index);
        assert.deepEqual(indices, [...indices].sort((a, b) => a - b), "words light up in order");
        assert.equal(new Set(indices).size, indices.length, `no word lights up twice: ${indices}`);
        assert.equal(indices[0], 0, "the first word first");
        assert.equal(indices.at(-1), total - 1, "through to the last word");
        assert.ok(indices.length >= total / 2, `most words lit (${indices.length} of ${total})`);
        const times = words.map((w) => w.time);
        assert.ok(times.every((t) => typeof t === "number"), `audio sounding at every word: ${JSON.stringify(words)}`);
        assert.deepEqual(times, [...times].sort((a, b) => a - b), "the audio's time never goes back");
        assert.ok(times.at(-1) > times[0], "the audio's time advances");
        // The line grows to the full width while reading; the finished read clears the word and it.
        assert.equal(progress.at(-1), 0, `the line cleared at the end: ${progress}`);
        const reading = progress.slice(0, -1);
        assert.deepEqual(reading, [...reading].sort((a, b) => a - b), `the progress line only grows: ${progress}`);
        assert.equal(reading.at(-1), 100);

        // The account's meter counted the words.
        assert.ok(
            auth.some((a) => a.signedIn && a.wordsUsed > before.wordsUsed),
            `the meter went up from ${before.wordsUsed}: ${JSON.stringify(auth)}`,
        );

        const reads = await until("the read in the read log", () => program.reads().find((r) => r.completed === 1));
        assert.equal(reads.account, service.email);
        assert.equal(reads.source_app, "Text App");
        assert.equal(reads.text, paragraph);
        assert.equal(reads.words_reached, reads.words);
    });
});

test("Ctrl+Alt during a read pauses it and again resumes it; a click on a later word seeks there", async () => {
    await withTextApp(["--text", LONG, "--select", "0", String(LONG.length)], async () => {
        movePointer(700, 350);
        await resetWatch(bar);
        const logStart = program.log().length;
        await chord("Control_L", "Alt_L");
        await until("a few words read", async () => (await watched(bar)).words.length >= 3, READ_LIMIT_MS);

        await chord("Control_L", "Alt_L");
        await until("paused", async () => (await watched(bar)).statuses.at(-1) === "Paused");
        assert.ok(program.linesSince(logStart).some((l) => l.endsWith("hotkey: toggle (already playing)")));
        let seen = await watched(bar);
        assert.equal(seen.toggles, 1, "the chord toggled the bar");
        assert.equal(seen.playing, false, "the audio stopped");
        // The first frame after the pause may still light the word the voice had reached when
        // it stopped (a loaded machine draws frames late); from then on nothing moves.
        await bar.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
        const litWhilePaused = (await watched(bar)).words.length;
        await sleep(800);
        assert.equal((await watched(bar)).words.length, litWhilePaused, "no word lights up while paused");

        await chord("Control_L", "Alt_L");
        await until("reading again", async () => {
            const now = await watched(bar);
            return now.playing && now.words.length > litWhilePaused;
        });
        seen = await watched(bar);
        assert.equal(seen.toggles, 2);
        assert.ok(seen.statuses.at(-1).startsWith("Reading"), `resumed: ${seen.statuses.join(" → ")}`);

        // A click on a word well ahead of the voice moves the reading there.
        const target = seen.total - 6;
        assert.ok(seen.words.at(-1).index < target - 3, "the voice is still well before the target");
        const spot = await elementOnScreen(bar, "^Nelta$", `.w[data-index="${target}"]`);
        // The words lit until the page has the click are the voice's own, however long the
        // click takes to arrive: the page notes how many there were when it came.
        await bar.evaluate(() => {
            window.e2e.litAtClick = null;
            document.addEventListener("mousedown", () => (window.e2e.litAtClick ??= window.e2e.words.length), { capture: true, once: true });
        });
        click(spot.x, spot.y);
        const litBeforeClick = await until("the click in the page", () => bar.evaluate(() => window.e2e.litAtClick));
        await until("the clicked word lit", async () =>
            (await watched(bar)).words.slice(litBeforeClick).some((w) => w.index === target),
        );
        await until("the read's end", async () => (await watched(bar)).statuses.at(-1) === "Done", READ_LIMIT_MS);
        const after = (await watched(bar)).words.slice(litBeforeClick).map((w) => w.index);
        assert.equal(after[0], target, `the reading jumped to the clicked word: ${after}`);
        assert.deepEqual(after, [...after].sort((a, b) => a - b), `and went on from there: ${after}`);
        assert.equal(after.at(-1), seen.total - 1);
    });
});

test("a selection made before the chord is taken speculatively in repeated chords", async () => {
    const words = "Plain start with";
    await withTextApp(["--select", "0", String(words.length)], async () => {
        const routes = [];
        for (let attempt = 0; attempt < 6 && !routes.includes("Speculative"); attempt++) {
            await resetWatch(bar);
            const logStart = program.log().length;
            // Held a moment, as a user who selected first and then reaches for the keys: long
            // enough for the capture started at the press to finish even on a busy machine.
            await heldChord(800, "Control_L", "Alt_L");
            const line = await until("the timing line", () =>
                program.linesSince(logStart).find((l) => /timing: speculation .* via \w+,/.test(l)),
            );
            routes.push(/via (\w+),/.exec(line)[1]);
            const seen = await until("the read delivered", async () => {
                const now = await watched(bar);
                return now.reads.length > 0 && now.statuses.at(-1) === "Done" ? now : null;
            }, READ_LIMIT_MS);
            assert.deepEqual(seen.reads[0], { text: words, source: "Text App" });
        }
        assert.ok(routes.includes("Speculative"), `routes taken: ${routes.join(", ")}`);
    });
});
