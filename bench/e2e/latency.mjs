// The delay a user feels, measured on the whole product: chords over the GTK document (and a
// few over one hidden from the accessibility bus, for the copy route), each read to its end.
// Prints, per capture route, release → "nelta:read" emitted and release → the first audible
// sample at the sound server (the null sink's monitor, recorded), with where that time goes;
// how far the highlight is from the voice for every word read; the program's idle CPU over
// 30 s; and the memory of all its processes. Figures are printed, never asserted.
//
// Run inside the desktop session (see the Makefile's bench target) with NELTA_TEST_PROGRAM,
// NELTA_TEST_SERVER and NELTA_TEST_TEXT_APP set.
import fs from "node:fs";

import { Product, resetWatch, sleep, until, watched } from "../../tests/e2e/desktop.mjs";
import { KeyPresser, SinkRecorder, fixed, percentile } from "./audible.mjs";

const CHORDS = Number(process.env.NELTA_BENCH_CHORDS || 25);
const COPY_CHORDS = Number(process.env.NELTA_BENCH_COPY_CHORDS || 5);
const IDLE_SECONDS = Number(process.env.NELTA_BENCH_IDLE_SECONDS || 30);
const READ_LIMIT_MS = 60000;
const TEXT = "Plain start with a bold word and an italic word.";

const median = (values) => percentile(values, 50);

// Records, in the bar's page, the alignment the voice stream brings with its audio, so each lit
// word can be compared with the time the voice says it. The page's own modules are shared, so
// the channel class here is the one the player uses.
function watchAlignment(bar) {
    return bar.evaluate(async () => {
        const { Channel } = await import("./js/bridge.js");
        window.e2eAlignment = [];
        const deliver = Channel.prototype.deliver;
        Channel.prototype.deliver = function (message) {
            if (message && message.alignment) window.e2eAlignment.push(message.alignment);
            return deliver.call(this, message);
        };
    });
}

// Records, in the bar's page, the wall-clock moments of each read's way to the speaker: the
// text arriving ("nelta:read"), the speech request leaving (its channel is serialised into the
// request), the first piece with audio arriving, and the audio element playing.
function watchMoments(bar) {
    return bar.evaluate(async () => {
        const { Channel } = await import("./js/bridge.js");
        const now = () => performance.timeOrigin + performance.now();
        window.e2eMoments = {};
        window.nelta.listen("nelta:read", () => {
            window.e2eMoments = { read: now() };
        });
        const toJSON = Channel.prototype.toJSON;
        Channel.prototype.toJSON = function () {
            window.e2eMoments.request ??= now();
            return toJSON.call(this);
        };
        const deliver = Channel.prototype.deliver;
        Channel.prototype.deliver = function (message) {
            if (message && message.audio_base64) window.e2eMoments.piece ??= now();
            return deliver.call(this, message);
        };
        const play = HTMLMediaElement.prototype.play;
        HTMLMediaElement.prototype.play = function (...args) {
            this.addEventListener("playing", () => (window.e2eMoments.playing ??= now()), { once: true });
            return play.apply(this, args);
        };
    });
}

// Per lit word of the read just ended: when it lit on the wall clock and where its sound starts
// in the read's audio (the alignment's start), so it can be set against the moment it is heard.
function litWords(bar) {
    return bar.evaluate(async () => {
        const { appendAlignment, timedWords } = await import("./js/timing.js");
        let alignment = null;
        for (const piece of window.e2eAlignment) alignment = appendAlignment(alignment, piece);
        window.e2eAlignment = [];
        if (!alignment) return { words: [], skipped: "no alignment" };
        const text = [...document.querySelectorAll(".panel")].map((p) => p.textContent).join("");
        const words = timedWords(alignment, text);
        const total = document.querySelectorAll(".w").length;
        if (words.length !== total) return { words: [], skipped: `${words.length} timed words, ${total} shown` };
        return {
            words: window.e2e.words
                .filter((w) => words[w.index])
                .map((w) => ({ index: w.index, wall: w.wall, time: w.time, start: words[w.index].start })),
            first: words[0]?.start ?? 0,
        };
    });
}

// How far each word's light is from its sound, in ms (positive: it lit after it was heard).
// The read is one recording played at rate 1 from its first word, so a word is heard at the first
// audible sample plus its start's distance from the first word's start (the voice puts the first
// word at its first sound).
function syncOffsets(lit, heardFirst) {
    if (!Number.isFinite(heardFirst)) return { heard: [], element: [] };
    return {
        heard: lit.words.map((w) => w.wall - (heardFirst + (w.start - lit.first) * 1000)),
        element: lit.words.filter((w) => typeof w.time === "number").map((w) => (w.time - w.start) * 1000),
    };
}

// The program's process and every process below it (the web engine's helpers).
function processTree(root) {
    const children = new Map();
    for (const entry of fs.readdirSync("/proc")) {
        if (!/^\d+$/.test(entry)) continue;
        try {
            const stat = fs.readFileSync(`/proc/${entry}/stat`, "utf8");
            const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
            if (!children.has(ppid)) children.set(ppid, []);
            children.get(ppid).push(Number(entry));
        } catch {
            // gone meanwhile
        }
    }
    const all = [];
    const walk = (pid) => {
        all.push(pid);
        for (const child of children.get(pid) ?? []) walk(child);
    };
    walk(root);
    return all;
}

// utime + stime per process, keyed "name pid".
function cpuTicks(pids) {
    const ticks = new Map();
    for (const pid of pids) {
        try {
            const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
            const name = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")"));
            const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
            ticks.set(`${name} ${pid}`, Number(fields[11]) + Number(fields[12]));
        } catch {
            // exited
        }
    }
    return ticks;
}

// Proportional set size, so memory shared between the processes is counted once.
function memoryKiB(pids) {
    let pss = 0;
    let rss = 0;
    const each = [];
    for (const pid of pids) {
        try {
            const rollup = fs.readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
            const own = Number(/^Pss:\s+(\d+)/m.exec(rollup)[1]);
            pss += own;
            rss += Number(/^Rss:\s+(\d+)/m.exec(rollup)[1]);
            const command = fs.readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0");
            const type = command.find((arg) => arg.startsWith("--type="))?.slice(7);
            const name = type ? `${type}${command.includes("--utility-sub-type=audio.mojom.AudioService") ? " (audio)" : ""}` : "program";
            each.push(`${name} ${(own / 1024).toFixed(0)}`);
        } catch {
            // exited
        }
    }
    return { pss, rss, each };
}

// "2026-12-15 14:38:13.489 text" → that local time in ms since the epoch.
function loggedAt(line) {
    const match = /^(\d{4}-\d\d-\d\d) (\d\d:\d\d:\d\d\.\d{3})/.exec(line ?? "");
    return match ? new Date(`${match[1]}T${match[2]}`).getTime() : NaN;
}

const number = (pattern, line) => Number(pattern.exec(line ?? "")?.[1]);

// One chord, held for holdMs, and its read to the end: the route, release → "nelta:read", the
// player's own first-audio figure, release → first audible sample, and the spans in between.
async function oneRead(product, keys, sink, holdMs) {
    const { bar, program } = product;
    await resetWatch(bar);
    const logStart = program.log().length;
    const released = await keys.chord(holdMs, "Control_L", "Alt_L");
    const audible = sink.firstSoundAfter(released, READ_LIMIT_MS);
    const lines = await until("the read's timing lines", () => {
        const since = program.linesSince(logStart);
        return since.some((l) => l.includes("timing: first audio ")) &&
            since.some((l) => l.includes("timing: tts stream first piece "))
            ? since
            : null;
    }, READ_LIMIT_MS);
    const heard = await audible;
    await until("the read's end", async () => (await watched(bar)).statuses.at(-1) === "Done", READ_LIMIT_MS);
    const moments = await bar.evaluate(() => window.e2eMoments);
    sink.forgetBefore(Date.now() - 1000);

    const line = (text) => lines.find((l) => l.includes(text));
    const via = /via (\w+),/.exec(line("timing: speculation ") ?? "")?.[1] ?? "unknown";
    const emit = number(/fire->emit (\d+)ms/, line("timing: show_bar "));
    const captured = number(/fire->captured (\d+)ms/, line("timing: speculation "));
    const audio = number(/timing: first audio (\d+)ms/, line("timing: first audio "));
    const firstPiece = number(/first piece (\d+)ms/, line("timing: tts stream first piece "));
    // The core's first piece, on the wall clock: the request's start plus the core's own figure.
    const pieceInCore = moments.request + firstPiece;
    // The log's clock is the wall clock too (to the millisecond): when "nelta:read" left.
    const emitted = loggedAt(line("timing: show_bar "));
    return {
        via,
        heard,
        emit,
        firstAudio: emit + audio,
        audible: heard === null ? NaN : heard - released,
        spans: {
            "notice (release -> chord fires)": emitted - released - emit,
            "capture (fires -> text)": captured,
            "show (text -> read sent)": emit - captured,
            "to the page (-> read there)": moments.read - emitted,
            "request (read -> request)": moments.request - moments.read,
            "first piece in the core": firstPiece,
            "bridge (core -> page)": moments.piece - pieceInCore,
            "decode (piece -> playing)": moments.playing - moments.piece,
            "output (playing -> sink)": heard === null ? NaN : heard - moments.playing,
        },
    };
}

async function main() {
    const product = await Product.start({ settings: { autoHide: false } });
    const keys = new KeyPresser();
    const sink = new SinkRecorder(product.sound.address, "e2e");
    const results = [];
    const offsets = [];
    const elementOffsets = [];
    const skipped = [];
    let warmUp = null;
    try {
        await sink.started();
        await watchAlignment(product.bar);
        await watchMoments(product.bar);
        await product.withTextApp(["--select", "0", String(TEXT.length)], async () => {
            // The first read after start-up pays one-time costs; it is reported on its own.
            warmUp = await oneRead(product, keys, sink, 0);
            await litWords(product.bar);
            await sleep(300);
            for (let i = 0; i < CHORDS; i++) {
                // Half of them brisk taps, half held a moment, as users press.
                const result = await oneRead(product, keys, sink, i % 2 ? 150 : 0);
                results.push(result);
                const lit = await litWords(product.bar);
                const sync = syncOffsets(lit, result.heard);
                offsets.push(...sync.heard);
                elementOffsets.push(...sync.element);
                if (lit.skipped) skipped.push(lit.skipped);
                await sleep(300);
            }
        });
        await product.withTextApp(
            ["--select", "0", String(TEXT.length)],
            async () => {
                for (let i = 0; i < COPY_CHORDS; i++) {
                    results.push(await oneRead(product, keys, sink, 150));
                    await sleep(300);
                }
            },
            { NO_AT_BRIDGE: "1" },
        );

        // Idle as a user leaves it: the bar put away, nothing being read.
        await product.bar.evaluate(() => window.nelta.invoke("hide_bar"));
        const pids = processTree(product.program.child.process.pid);
        await sleep(3000); // the last read's tail settles
        const hz = 100; // USER_HZ on Linux
        const before = cpuTicks(pids);
        await sleep(IDLE_SECONDS * 1000);
        const spent = [...cpuTicks(pids)].map(([name, ticks]) => [name, ((ticks - (before.get(name) ?? 0)) / hz / IDLE_SECONDS) * 100]);
        const idleCpu = spent.reduce((sum, [, share]) => sum + share, 0);
        const memory = memoryKiB(processTree(product.program.child.process.pid));

        console.log(`end-to-end latency over ${results.length} chords after one warm-up read (ms)`);
        console.log("route               reads  fire->read median/worst  player's first audio median/worst  audible at the sink median/worst");
        const routes = [...new Set(results.map((r) => r.via))];
        for (const route of routes) {
            const of = results.filter((r) => r.via === route);
            const figures = (key) => {
                const values = of.map((r) => r[key]).filter(Number.isFinite);
                return `${fixed(median(values)).padStart(6)} / ${fixed(Math.max(...values)).padEnd(6)}`;
            };
            console.log(
                `${route.padEnd(20)}${String(of.length).padStart(5)}  ${figures("emit")}${" ".repeat(14)}${figures("firstAudio")}${" ".repeat(22)}${figures("audible")}`,
            );
        }
        const heard = results.map((r) => r.audible).filter(Number.isFinite);
        console.log(
            `all routes: release->audible median ${fixed(median(heard))} ms, worst ${fixed(Math.max(...heard))} ms` +
                (heard.length < results.length ? ` (${results.length - heard.length} reads never heard)` : "") +
                `; the warm-up read: ${fixed(warmUp?.audible)} ms`,
        );
        console.log("where the time from the key release to the first audible sample goes, median per span (ms):");
        for (const name of Object.keys(results[0]?.spans ?? {})) {
            const values = results.map((r) => r.spans[name]).filter(Number.isFinite);
            console.log(`  ${name.padEnd(30)} ${fixed(median(values), 1).padStart(7)}`);
        }
        console.log(
            `highlight sync over ${offsets.length} words (lit on screen - heard at the sink): ` +
                `median ${fixed(median(offsets), 1)} ms, 95th percentile ${fixed(percentile(offsets, 95), 1)} ms, ` +
                `95th of |offset| ${fixed(percentile(offsets.map(Math.abs), 95), 1)} ms` +
                (skipped.length ? ` (${skipped.length} reads not compared: ${skipped[0]})` : ""),
        );
        console.log(
            `  breakdown: the audio element's time at the light - the word's start: median ${fixed(median(elementOffsets), 1)} ms ` +
                `(the output latency held back, less the frame's wait)`,
        );
        console.log(
            `idle CPU over ${IDLE_SECONDS} s: ${fixed(idleCpu, 2)} % of one core (` +
                spent.map(([name, share]) => `${name.split(" ")[0]} ${fixed(share, 2)} %`).join(", ") +
                ")",
        );
        console.log(`memory of all the program's processes: PSS ${fixed(memory.pss / 1024, 1)} MiB, RSS sum ${fixed(memory.rss / 1024, 1)} MiB`);
        console.log(`  breakdown, PSS per process (MiB): ${memory.each.join(", ")}`);
    } finally {
        keys.stop();
        sink.stop();
        await product.stop();
    }
}

main().catch((error) => {
    console.error(error);
    process.exit(1);
});
