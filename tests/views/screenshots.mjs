// Takes a picture of the bar in each of its phases, of the hub's sign-in card, code step, Home tab
// and Settings tab, and of the welcome tour's first and try steps, in Chromium, into
// docs/screenshots/.
// Run: node tests/views/screenshots.mjs [output directory]
import fs from "node:fs";
import path from "node:path";

import { launchBrowser } from "./support/browser.mjs";
import { barFixtures, emitTo, openBar, until } from "./support/bar.mjs";
import { SIGNED_IN, historyItems, openHub, summaryWith } from "./support/hub.mjs";
import { repoRoot, startServer } from "./support/server.mjs";

const TEXT =
    "Reading aloud while the words light up keeps your eyes on the line. " +
    "Nelta reads any text you select, in any app, with one key. " +
    "Pause with Space, click a word to jump to it, and change the speed with the arrow keys. " +
    "Longer passages scroll by themselves, so the sentence being read always stays in view.";
const HEADING = "Why listen while you read";
const FORMATTED = `${HEADING}\n\n${TEXT}`;

const out = path.resolve(process.argv[2] ?? path.join(repoRoot, "docs/screenshots"));
fs.mkdirSync(out, { recursive: true });

const fixtures = barFixtures([FORMATTED]);
const server = await startServer({ fixtures: fixtures.dir });
const browser = await launchBrowser();

async function shoot(page, name) {
    // Let transitions settle before the picture.
    await page.waitForTimeout(350);
    const box = await page.locator("#view").boundingBox();
    await page.screenshot({ path: path.join(out, `${name}.png`), clip: box, omitBackground: true });
    console.log(`${name}.png`);
}

const formatRuns = [
    { text: `${HEADING}\n`, bold: true, italic: false, size: 20, heading: 0 },
    { text: "\nReading aloud while the words light up keeps your eyes on the line. Nelta reads any text you select, in any app, with ", bold: false, italic: false, size: 11, heading: 0 },
    { text: "one key", bold: true, italic: false, size: 11, heading: 0 },
    { text: ". Pause with Space, click a word to jump to it, and change the speed with the arrow keys. Longer passages scroll by themselves, so the sentence being read always stays in view.", bold: false, italic: false, size: 11, heading: 0 },
];

async function readOn(page) {
    await emitTo(page, "nelta:format", { text: FORMATTED, runs: formatRuns });
    await emitTo(page, "nelta:read", { text: FORMATTED, source: "Firefox" });
}

// The hub at its window size: the sign-in card, its code step, Home with a few weeks of reads and
// Settings; then the welcome tour at its own size.
async function shootHub() {
    const shot = async (page, name) => {
        await page.waitForTimeout(200);
        await page.screenshot({ path: path.join(out, `${name}.png`) });
        console.log(`${name}.png`);
    };
    const windowSized = async (page, name) => {
        await page.setViewportSize({ width: 1180, height: 940 });
        await shot(page, name);
    };
    let page = await openHub(browser, server);
    await windowSized(page, "hub-signin");
    await page.fill(".signin-form input[name=email]", "reader@example.com");
    await page.click(".signin-form button[type=submit]");
    await page.waitForSelector(".signin-form[data-step=code]");
    await page.type(".signin-form input[name=code]", "4821");
    await windowSized(page, "hub-signin-code");
    await page.close();

    const words = Array.from({ length: 40 }, (_, i) => (i % 6 === 5 ? 0 : 120 + ((i * 137) % 900)));
    page = await openHub(browser, server, {
        arg: { summary: summaryWith({ words }), history: historyItems(), status: SIGNED_IN },
        setup: (data) => Object.assign(window.hubHost, data),
    });
    await page.waitForSelector(".tiles");
    await windowSized(page, "hub-home");
    await page.close();

    page = await openHub(browser, server, {
        query: "?view=hub&tab=settings",
        arg: { ...SIGNED_IN, wordsUsed: 12400 },
        setup: (status) => Object.assign(window.hubHost, { status }),
    });
    await page.waitForSelector(".settings-footer");
    await page.selectOption("#read-in", "fr");
    await page.evaluate(() => window.scrollTo(0, 0));
    await windowSized(page, "hub-settings");
    await page.close();

    page = await openHub(browser, server, { query: "?view=onboarding", settled: false, arg: SIGNED_IN, setup: (status) => Object.assign(window.hubHost, { status }) });
    await page.setViewportSize({ width: 640, height: 560 });
    await page.waitForSelector(".tour");
    await shot(page, "onboarding-welcome");
    for (const label of ["Let's go", "Continue", "Continue"]) await page.click(`button:text-is("${label}")`);
    await page.waitForSelector(".try-paragraph");
    await shot(page, "onboarding-try");
    await page.close();
}

try {
    let page = await openBar(browser, server, { before: () => (window.barHost.hold = true) });
    await page.evaluate(() => window.neltaTestHost.handle("nelta_direct_token", () => null));
    await readOn(page);
    await until(page, () => document.querySelector("#bar").dataset.phase === "loading", null, "loading");
    await shoot(page, "bar-loading");
    await page.close();

    page = await openBar(browser, server, { before: () => (window.barHost.settings.autoHide = false) });
    await readOn(page);
    await until(page, () => Number(document.querySelector("#bar .w.now")?.dataset.index) >= 14, null, "a word well into the text");
    await shoot(page, "bar-playing");
    await page.keyboard.press("Space");
    await until(page, () => document.querySelector("#bar").dataset.phase === "paused", null, "paused");
    await shoot(page, "bar-paused");
    await page.close();

    page = await openBar(browser, server);
    await emitTo(page, "nelta:empty", { needsPermission: false, translocated: false, lostPermission: false });
    await shoot(page, "bar-empty");
    await page.close();

    const kinds = [
        ["limit", "limit: You've read 2,000 of 2,000 words this week."],
        ["signin", "signin"],
        ["key", "ElevenLabs 401 Unauthorized: invalid api key"],
        ["quota", "ElevenLabs 429 Too Many Requests: quota exceeded"],
        ["offline", "offline: error sending request"],
        ["translate", "translate: Translation from English to Klingon isn't available on this service."],
        ["voice", "Speech error: audio-busy"],
        ["other", "The voice service answered with something unexpected."],
    ];
    for (const [kind, message] of kinds) {
        page = await openBar(browser, server, { before: (m) => (window.barHost.failWith = m), arg: message });
        await emitTo(page, "nelta:read", { text: TEXT, source: "Firefox" });
        await until(page, () => document.querySelector("#bar").dataset.phase === "error", null, "the error card");
        await shoot(page, `bar-error-${kind}`);
        await page.close();
    }
    page = await openBar(browser, server);
    await emitTo(page, "nelta:read-error", "No text found in that region");
    await shoot(page, "bar-read-error");
    await page.close();

    await shootHub();
} finally {
    await browser.close();
    await server.close();
    fixtures.remove();
}
