// The hub's Home tab, first render after the window opens: the view's own share of it, in
// Chromium with the test transport answering at once. The answers are shaped like those of a read
// log of 100,000 reads (large totals, every one of the 84 days read, six applications, a full
// history of 40 items with 160-character previews); what the view builds depends only on those
// sizes, not on the rows behind them. The read log's summary query itself is timed by
// nelta_bench (BM_StatsSummary). Prints figures; asserts nothing.
//
// Breakdown per run, in milliseconds from the navigation's start:
//   page ready     the document parsed and the view's modules running (auth_status asked)
//   data asked     the Home tab asked for the summary and history
//   built          the tiles, heat map, apps and history in the DOM
//   painted        the first frame after that drawn
import { launchBrowser } from "../../tests/views/support/browser.mjs";
import { startServer } from "../../tests/views/support/server.mjs";
import { historyItems, summaryWith } from "../../tests/views/support/hub.mjs";
import path from "node:path";
import { repoRoot } from "../../tests/views/support/server.mjs";

const RUNS = Number(process.env.NELTA_BENCH_HUB_RUNS || 25);
const READS = 100000;

function bigLog() {
    const words = Array.from({ length: 84 }, (_, i) => 900 + ((i * 7919) % 4000));
    const summary = summaryWith({
        words,
        totalWords: READS * 42,
        totalReads: READS,
        totalMinutes: READS * 0.21,
        monthWords: 118000,
        prevMonthWords: 104000,
        monthChangePct: 13.46,
        monthTier: "Power",
        avgWpm: 201.7,
        avgRate: 1.14,
        currentStreak: 84,
        longestStreak: 311,
        daysActive: 900,
        apps: ["Firefox", "Text App", "Thunderbird", "LibreOffice Writer", "Evince", "xterm"].map((app, i) => ({
            app,
            words: 1500000 - i * 200000,
            reads: 30000 - i * 4000,
        })),
    });
    const filler = "The quick brown fox jumps over the lazy dog while the reader listens to every word of it. ";
    const history = Array.from({ length: 40 }, (_, i) => ({
        ...historyItems()[i % 7],
        id: READS - i,
        startedAt: Date.now() - i * 3600 * 1000,
        preview: (filler + filler).slice(0, 160),
    }));
    return { summary, history };
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const worst = (values) => Math.max(...values);

const server = await startServer();
const browser = await launchBrowser();
const data = bigLog();
const runs = [];
try {
    for (let i = 0; i < RUNS + 2; i++) {
        const page = await browser.newPage();
        await page.setViewportSize({ width: 1180, height: 940 });
        await page.addInitScript({ path: path.join(repoRoot, "tests/views/pages/hub-host.js") });
        await page.addInitScript((d) => {
            Object.assign(window.hubHost, d, { status: { signedIn: true, email: "reader@example.com", plan: "pro" } });
            window.benchMarks = {};
            const mark = (name) => (window.benchMarks[name] ??= performance.now());
            const setup = window.neltaTestSetup;
            window.neltaTestSetup = (host) => {
                setup(host);
                const invoke = host.invoke.bind(host);
                host.invoke = (command, args) => {
                    if (command === "auth_status") mark("ready");
                    if (command === "stats_summary") mark("asked");
                    return invoke(command, args);
                };
            };
            new MutationObserver(() => {
                if (!window.benchMarks.built && document.querySelector(".home-body .history-list")) {
                    mark("built");
                    requestAnimationFrame(() => setTimeout(() => mark("painted"), 0));
                }
            }).observe(document, { childList: true, subtree: true });
        }, data);
        await page.goto(`${server.origin}/views/index.html?view=hub&tab=stats`);
        await page.waitForFunction(() => window.benchMarks?.painted !== undefined);
        const marks = await page.evaluate(() => window.benchMarks);
        // The first two warm the browser's caches, as an installed program's are.
        if (i >= 2) runs.push(marks);
        await page.close();
    }
} finally {
    await browser.close();
    await server.close();
}

const column = (name) => runs.map((r) => r[name]);
console.log(`hub Home first render, view's part (${RUNS} runs, answers shaped like ${READS.toLocaleString("en-US")} reads)`);
for (const [name, label] of [
    ["ready", "page ready (auth_status asked)"],
    ["asked", "summary and history asked"],
    ["built", "Home built in the DOM"],
    ["painted", "first frame painted"],
]) {
    console.log(`  ${label.padEnd(34)} median ${median(column(name)).toFixed(1).padStart(6)} ms   worst ${worst(column(name)).toFixed(1).padStart(6)} ms`);
}
const building = runs.map((r) => r.painted - r.asked);
console.log(`  data asked -> painted              median ${median(building).toFixed(1).padStart(6)} ms   worst ${worst(building).toFixed(1).padStart(6)} ms`);
