// Opening the hub on Home over a read log of 100,000 reads, in the real program: the window on
// screen, and Home's figures painted after the window's page started loading. Each run opens
// the hub as the tray's Home does (open_hub), waits for the figures, and closes the window the
// way a user does (Alt+F4), so every run creates the window afresh. Prints figures; asserts
// nothing.
//
// Run inside the desktop session (see the Makefile's bench target) with NELTA_TEST_PROGRAM,
// NELTA_TEST_SERVER and NELTA_TEST_TEXT_APP set.
import { execFileSync } from "node:child_process";
import path from "node:path";

import { Product, sleep, until, viewableWindows, x } from "../../tests/e2e/desktop.mjs";

const RUNS = Number(process.env.NELTA_BENCH_HUB_RUNS || 10);
const READS = 100000;
const EMAIL = "reader@example.com";

// A read log as two years of use leave it, filled in one transaction, in the schema from before
// the per-day and per-application totals: the program adds those when it opens the file at
// start-up, before any opening of the hub is timed.
function fillReadLog(configDir) {
    const script = `
import random, sqlite3, sys, time
db = sqlite3.connect(sys.argv[1])
db.executescript("""
PRAGMA journal_mode = WAL;
CREATE TABLE reads (id INTEGER PRIMARY KEY AUTOINCREMENT, started_at INTEGER NOT NULL, day TEXT NOT NULL,
  duration_ms INTEGER NOT NULL DEFAULT 0, source_app TEXT, provider TEXT NOT NULL DEFAULT '',
  chars INTEGER NOT NULL DEFAULT 0, words INTEGER NOT NULL DEFAULT 0, words_reached INTEGER NOT NULL DEFAULT 0,
  rate REAL NOT NULL DEFAULT 1.0, completed INTEGER NOT NULL DEFAULT 0, text TEXT NOT NULL DEFAULT '',
  account TEXT NOT NULL DEFAULT '');
""")
apps = ["Firefox", "Text App", "Thunderbird", "LibreOffice Writer", "Evince", "xterm", "Okular", None]
text = "The quick brown fox jumps over the lazy dog while the reader listens to every word. " * 4
now = int(time.time() * 1000)
span = 2 * 365 * 24 * 3600 * 1000
rows = []
for i in range(int(sys.argv[2])):
    started = now - span * i // int(sys.argv[2])
    words = 20 + i % 300
    rows.append((started, time.strftime("%Y-%m-%d", time.localtime(started / 1000)), 2000 + (i % 50) * 1000,
                 apps[i % len(apps)], "nelta", words * 6, words, words - (i % 7 == 0) * words // 2, 1.0 + (i % 5) / 10,
                 int(i % 7 != 0), text, sys.argv[3]))
db.executemany("INSERT INTO reads (started_at, day, duration_ms, source_app, provider, chars, words, words_reached,"
               " rate, completed, text, account) VALUES (?,?,?,?,?,?,?,?,?,?,?,?)", rows)
db.executescript("""
CREATE INDEX reads_day ON reads(day);
CREATE INDEX reads_started ON reads(started_at DESC);
CREATE INDEX reads_account ON reads(account, day);
CREATE INDEX reads_summary ON reads(account, source_app, day, words_reached, duration_ms, rate);
""")
db.commit()
`;
    execFileSync("python3", ["-c", script, path.join(configDir, "stats.sqlite"), String(READS), EMAIL]);
}

// What the hub page's own timeline says, in milliseconds from its navigation's start: the first
// paint ("Loading…"), and the paint of Home's first figure (the page marks it for element timing).
function pageTimes() {
    const collect = (figures) => {
        const times = { figures };
        for (const entry of performance.getEntriesByType("paint")) if (entry.name === "first-paint") times.firstPaint = entry.startTime;
        times.domReady = performance.getEntriesByType("navigation")[0]?.domContentLoadedEventEnd;
        // The view's own marks: status known, figures asked, answered, laid out.
        for (const entry of performance.getEntriesByType("mark")) times[entry.name] ??= entry.startTime;
        return times;
    };
    return new Promise((resolve) => {
        new PerformanceObserver((list, observer) => {
            const figures = list.getEntries().find((e) => e.identifier === "home-figures");
            if (!figures) return;
            observer.disconnect();
            // The marks of the same frame come in a moment later.
            setTimeout(() => resolve(collect(figures.renderTime || figures.loadTime)), 200);
        }).observe({ type: "element", buffered: true });
        setTimeout(() => resolve(collect(NaN)), 20000);
    });
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const worst = (values) => Math.max(...values);
const hubShown = () => viewableWindows("^Nelta$").some((w) => w.width === 1180 && w.height === 940);

const product = await Product.start({ settings: { autoHide: true }, prepare: fillReadLog });
const runs = [];
try {
    const { program, bar } = product;
    for (let i = 0; i < RUNS + 1; i++) {
        const start = performance.now();
        await bar.evaluate(() => window.nelta.invoke("open_hub", { tab: "stats" }));
        await until("the hub on screen", hubShown, 20000);
        const onScreen = performance.now() - start;
        const hub = await program.page("hub");
        const marks = await hub.evaluate(pageTimes);
        // The first run starts the web engine's page process; it is reported apart.
        runs.push({ onScreen, ...marks });
        const id = x("xdotool", "search", "--onlyvisible", "--name", "^Nelta$").split("\n").find((w) => {
            try {
                return execFileSync("xwininfo", ["-id", w], { encoding: "utf8" }).includes("Width: 1180");
            } catch {
                return false;
            }
        });
        x("xdotool", "windowactivate", "--sync", id);
        x("xdotool", "key", "alt+F4");
        await until("the hub closed", () => !hubShown(), 20000);
        await until("the hub page gone", () => !program.browser.contexts().flatMap((c) => c.pages()).some((p) => p.url().includes("view=hub")), 20000);
        await sleep(300);
    }
} finally {
    await product.stop();
}

const [first, ...rest] = runs;
const line = (label, values) =>
    console.log(`  ${label.padEnd(44)} median ${median(values).toFixed(0).padStart(5)} ms   worst ${worst(values).toFixed(0).padStart(5)} ms`);
console.log(`hub opened on Home over ${READS.toLocaleString("en-US")} reads (${rest.length} runs after the first)`);
line("open_hub -> window on screen", rest.map((r) => r.onScreen));
line("page start -> Home's figures painted", rest.map((r) => r.figures));
line("  page start -> document ready", rest.map((r) => r.domReady));
line("  page start -> first paint (background)", rest.map((r) => r.firstPaint));
line("  page start -> figures asked (with the status)", rest.map((r) => r["home:asked"]));
line("  page start -> account status known", rest.map((r) => r["hub:status"]));
line("  figures asked -> answered (the core's queries)", rest.map((r) => r["home:answered"] - r["home:asked"]));
line("  answered -> laid out in the page", rest.map((r) => r["home:built"] - r["home:answered"]));
line("  laid out -> painted", rest.map((r) => r.figures - r["home:built"]));

line("figures asked -> painted (Home's render once the page runs)", rest.map((r) => r.figures - r["home:asked"]));
console.log(`  first open of the session: on screen ${first.onScreen.toFixed(0)} ms, Home painted ${first.figures.toFixed(0)} ms after its page started`);
