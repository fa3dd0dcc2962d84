// A read as a user makes one: text selected in another application, Ctrl+Alt pressed and
// released, the bar reading it aloud with each word lit as it sounds. Everything is real: the
// program under a private desktop session with the accessibility bus and a keyring, PulseAudio
// with a null sink, the local service with a signed-in user, the GTK test document holding the
// text, XTest for the keys, and the bar's page attached over the remote-debugging port.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import {
    Program,
    Service,
    SoundServer,
    TextApp,
    activeWindow,
    chord,
    movePointer,
    until,
    viewableWindows,
} from "./desktop.mjs";

const READ_LIMIT_MS = 60000;

let sound;
let service;
let program;
let bar;

before(async () => {
    sound = await SoundServer.start();
    service = await Service.start();
    // The bar stays up after a read, so its place can be checked after a short read too.
    program = await Program.start({ service, sound, settings: { autoHide: false } });
    bar = await program.page("bar");
    await watchBar(bar);
    await until("the account restored", async () => (await bar.evaluate(() => window.nelta.invoke("auth_status"))).signedIn);
});

after(async () => {
    await program?.stop();
    await service?.close();
    await sound?.stop();
});

// Records in the bar's page what a user sees and hears: each word as it lights up with the
// playing audio element's time at that moment, the progress line, the status label, and the
// account events. The page creates its audio elements itself, so play() tells which they are.
function watchBar(page) {
    return page.evaluate(() => {
        const seen = { words: [], progress: [], statuses: [], auth: [], audios: new Set() };
        window.e2e = seen;
        const play = HTMLMediaElement.prototype.play;
        HTMLMediaElement.prototype.play = function (...args) {
            seen.audios.add(this);
            return play.apply(this, args);
        };
        const sounding = () => [...seen.audios].filter((a) => !a.paused && !a.ended).pop();
        new MutationObserver((records) => {
            for (const record of records) {
                const node = record.target;
                if (node.classList?.contains("progress-fill")) {
                    const width = parseFloat(node.style.width) || 0;
                    if (seen.progress.at(-1) !== width) seen.progress.push(width);
                } else if (
                    node.classList?.contains("w") &&
                    node.classList.contains("now") &&
                    !(record.oldValue ?? "").split(" ").includes("now")
                ) {
                    // A re-layout (formatting arriving) marks the same word on its new span.
                    if (seen.words.at(-1)?.index === Number(node.dataset.index)) continue;
                    const audio = sounding();
                    seen.words.push({ index: Number(node.dataset.index), time: audio ? audio.currentTime : null });
                }
            }
            const status = document.querySelector(".status-label")?.textContent;
            if (status && seen.statuses.at(-1) !== status) seen.statuses.push(status);
        }).observe(document.body, {
            subtree: true,
            childList: true,
            characterData: true,
            attributes: true,
            attributeFilter: ["class", "style"],
            attributeOldValue: true,
        });
        window.nelta.listen("nelta:auth", (payload) => seen.auth.push(payload));
    });
}

function resetWatch(page) {
    return page.evaluate(() => {
        Object.assign(window.e2e, { words: [], progress: [], statuses: [], auth: [] });
    });
}

const watched = (page) =>
    page.evaluate(() => {
        const { words, progress, statuses, auth } = window.e2e;
        return { words, progress, statuses, auth, total: document.querySelectorAll(".w").length };
    });

async function withTextApp(args, fn) {
    const app = await TextApp.start(args);
    try {
        await fn(app);
    } catch (error) {
        error.message += `\n--- program log ---\n${program.log().slice(-6000)}`;
        throw error;
    } finally {
        await app.stop();
    }
}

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
        await until("a playback stream on the sound server", () => sound.streams().length > 0, 10000);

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
