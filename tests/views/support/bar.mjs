// The bar view in Chromium against the scripted host of pages/bar-host.js, with speech fixtures
// for every piece of the texts a test reads.
import path from "node:path";

import { planPieces, prepare } from "../../../views/js/text.js";
import { makeFixtures } from "./fixtures.mjs";
import { repoRoot } from "./server.mjs";

// Fixtures for each piece a read of each text is cut into (and for extra texts spoken whole).
export function barFixtures(texts, extra = []) {
    const wanted = {};
    let n = 0;
    for (const text of texts) {
        for (const piece of planPieces(prepare(text, true), false)) wanted[`piece${n++}`] = piece.text;
    }
    for (const text of extra) wanted[`piece${n++}`] = text;
    return makeFixtures(wanted);
}

const clocked = new WeakSet();

// Opens the bar; `before(arg)` runs in the page before the view starts and may change
// `window.barHost` (settings, switches). The fake clock belongs to the whole browser context:
// once one page uses it, every later page of that browser does too.
export async function openBar(browser, server, { before = null, arg = null, clock = false } = {}) {
    const page = await browser.newPage();
    if (clock && !clocked.has(browser)) {
        clocked.add(browser);
        await page.clock.install();
    }
    await page.addInitScript({ path: path.join(repoRoot, "tests/views/pages/fixture-pieces.js") });
    await page.addInitScript({ path: path.join(repoRoot, "tests/views/pages/bar-host.js") });
    if (before) await page.addInitScript(before, arg);
    await page.goto(`${server.origin}/views/index.html?view=bar`);
    await page.waitForSelector("#bar[data-ready='true']", { state: "attached" });
    // With a fake clock, time stands still from here on until the test moves it. The pause is
    // taken at the page clock's own present, in the page: a moment chosen outside it can be
    // overtaken on a busy machine before the pause reaches the page.
    if (clock) {
        await page.evaluate(async () => {
            const { controller } = globalThis.__pwClock;
            await controller.pauseAt(controller.now());
        });
    }
    return page;
}

export const calls = (page, command) => page.evaluate((c) => window.neltaTestHost.callsOf(c), command);
export const emitted = (page) => page.evaluate(() => window.neltaTestHost.emitted.map((e) => e.event));
export const emitTo = (page, event, payload = null) =>
    page.evaluate(([e, p]) => window.neltaTestHost.emit(e, p), [event, payload]);
export const status = (page) => page.textContent("#bar .status-label");

// Waits until `fn` (run in the page) gives a truthy value, and returns it.
export async function until(page, fn, arg, label, timeout = 20000) {
    try {
        const handle = await page.waitForFunction(fn, arg, { timeout, polling: 20 });
        return await handle.jsonValue();
    } catch (error) {
        throw new Error(`waited in vain for ${label}: ${error.message.split("\n")[0]}`);
    }
}

// Records, in the page, the index of every word that becomes the current one.
export async function watchWords(page) {
    await page.evaluate(() => {
        window.nowWords = [];
        const panel = document.querySelector("#bar .panel");
        new MutationObserver(() => {
            const now = panel.querySelector(".w.now");
            const index = now ? Number(now.dataset.index) : -1;
            if (index >= 0 && window.nowWords.at(-1) !== index) window.nowWords.push(index);
        }).observe(panel, { subtree: true, attributes: true, attributeFilter: ["class"], childList: true });
    });
}
