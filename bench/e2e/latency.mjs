// The delay a user feels, measured on the whole product: twenty chords over the GTK document
// (and a few over one hidden from the accessibility bus, for the copy route), each read to its
// end. Prints, per capture route, fire → "nelta:read" emitted and fire → first audio; how far the
// highlight is from the voice for every word read; the program's idle CPU over 30 s; and the
// memory of all its processes. Figures are printed, never asserted.
//
// Run inside the desktop session (see the Makefile's bench target) with NELTA_TEST_PROGRAM,
// NELTA_TEST_SERVER and NELTA_TEST_TEXT_APP set.
import fs from "node:fs";

import { Product, heldChord, resetWatch, sleep, until, watched } from "../../tests/e2e/desktop.mjs";

const CHORDS = Number(process.env.NELTA_BENCH_CHORDS || 20);
const COPY_CHORDS = Number(process.env.NELTA_BENCH_COPY_CHORDS || 5);
const IDLE_SECONDS = Number(process.env.NELTA_BENCH_IDLE_SECONDS || 30);
const READ_LIMIT_MS = 60000;
const TEXT = "Plain start with a bold word and an italic word.";

const median = (values) => percentile(values, 50);
function percentile(values, p) {
    if (values.length === 0) return NaN;
    const sorted = [...values].sort((a, b) => a - b);
    return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}
const fixed = (n, digits = 0) => (Number.isFinite(n) ? n.toFixed(digits) : "n/a");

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

// Per lit word: the audio's time when it lit minus the word's start in the alignment, in ms.
function highlightOffsets(bar) {
    return bar.evaluate(async () => {
        const { appendAlignment, timedWords } = await import("./js/timing.js");
        let alignment = null;
        for (const piece of window.e2eAlignment) alignment = appendAlignment(alignment, piece);
        window.e2eAlignment = [];
        if (!alignment) return { offsets: [], skipped: "no alignment" };
        const text = [...document.querySelectorAll(".panel")].map((p) => p.textContent).join("");
        const words = timedWords(alignment, text);
        const lit = window.e2e.words;
        const total = document.querySelectorAll(".w").length;
        if (words.length !== total) return { offsets: [], skipped: `${words.length} timed words, ${total} shown` };
        const offsets = lit
            .filter((w) => typeof w.time === "number" && words[w.index])
            .map((w) => (w.time - words[w.index].start) * 1000);
        return { offsets };
    });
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
    for (const pid of pids) {
        try {
            const rollup = fs.readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
            pss += Number(/^Pss:\s+(\d+)/m.exec(rollup)[1]);
            rss += Number(/^Rss:\s+(\d+)/m.exec(rollup)[1]);
        } catch {
            // exited
        }
    }
    return { pss, rss };
}

// One chord, held for holdMs, and its read to the end.
async function oneRead(product, holdMs) {
    const { bar, program } = product;
    await resetWatch(bar);
    const logStart = program.log().length;
    await heldChord(holdMs, "Control_L", "Alt_L");
    const lines = await until("the read's timing lines", () => {
        const since = program.linesSince(logStart);
        return since.some((l) => l.includes("timing: first audio ")) ? since : null;
    }, READ_LIMIT_MS);
    await until("the read's end", async () => (await watched(bar)).statuses.at(-1) === "Done", READ_LIMIT_MS);
    const via = /via (\w+),/.exec(lines.find((l) => l.includes("timing: speculation ")) ?? "")?.[1] ?? "unknown";
    const emit = Number(/fire->emit (\d+)ms/.exec(lines.find((l) => l.includes("timing: show_bar ")) ?? "")?.[1]);
    const audio = Number(/timing: first audio (\d+)ms/.exec(lines.find((l) => l.includes("timing: first audio ")))?.[1]);
    return { via, emit, audio, firstAudio: emit + audio };
}

async function main() {
    const product = await Product.start({ settings: { autoHide: false } });
    const results = [];
    const offsets = [];
    const skipped = [];
    try {
        await watchAlignment(product.bar);
        await product.withTextApp(["--select", "0", String(TEXT.length)], async () => {
            for (let i = 0; i < CHORDS; i++) {
                // Half of them brisk taps, half held a moment, as users press.
                results.push(await oneRead(product, i % 2 ? 150 : 0));
                const sync = await highlightOffsets(product.bar);
                offsets.push(...sync.offsets);
                if (sync.skipped) skipped.push(sync.skipped);
                await sleep(300);
            }
        });
        await product.withTextApp(
            ["--select", "0", String(TEXT.length)],
            async () => {
                for (let i = 0; i < COPY_CHORDS; i++) {
                    results.push(await oneRead(product, 150));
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

        console.log(`end-to-end latency over ${results.length} chords (ms; fire = the chord's release)`);
        console.log("route               reads  fire->read median/worst  fire->first audio median/worst");
        const routes = [...new Set(results.map((r) => r.via))];
        for (const route of routes) {
            const of = results.filter((r) => r.via === route);
            const emit = of.map((r) => r.emit);
            const audio = of.map((r) => r.firstAudio);
            console.log(
                `${route.padEnd(20)}${String(of.length).padStart(5)}  ${fixed(median(emit)).padStart(10)} / ${fixed(Math.max(...emit)).padEnd(10)}` +
                    `${fixed(median(audio)).padStart(12)} / ${fixed(Math.max(...audio))}`,
            );
        }
        const all = results.map((r) => r.firstAudio);
        console.log(`all routes: fire->first audio median ${fixed(median(all))} ms, worst ${fixed(Math.max(...all))} ms`);
        console.log(
            `highlight sync over ${offsets.length} words (audio time at highlight - word start): ` +
                `median ${fixed(median(offsets), 1)} ms, 95th percentile ${fixed(percentile(offsets, 95), 1)} ms, ` +
                `95th of |offset| ${fixed(percentile(offsets.map(Math.abs), 95), 1)} ms` +
                (skipped.length ? ` (${skipped.length} reads not compared: ${skipped[0]})` : ""),
        );
        console.log(
            `idle CPU over ${IDLE_SECONDS} s: ${fixed(idleCpu, 2)} % of one core (` +
                spent.map(([name, share]) => `${name.split(" ")[0]} ${fixed(share, 2)} %`).join(", ") +
                ")",
        );
        console.log(`memory of all the program's processes: PSS ${fixed(memory.pss / 1024, 1)} MiB, RSS sum ${fixed(memory.rss / 1024, 1)} MiB`);
    } finally {
        await product.stop();
    }
}

main().catch((error) => {
    console.error(error);
    process.exit(1);
});
