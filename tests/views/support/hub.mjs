// The hub view in Chromium against the scripted host of pages/hub-host.js, fixtures of the
// read log's answers, and the accessibility check.
import assert from "node:assert/strict";
import path from "node:path";

import { repoRoot } from "./server.mjs";

export const SIGNED_IN = { signedIn: true, email: "reader@example.com", plan: "pro", proUntil: null, offline: false, wordsUsed: 120, wordsLimit: 50000 };
export const SIGNED_OUT = { signedIn: false, email: null, plan: "", proUntil: null, offline: false, wordsUsed: 0, wordsLimit: 0 };

const pad = (n) => String(n).padStart(2, "0");
const isoDay = (date) => `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;

// A summary ending today whose heat map holds `words` on the last days (newest last).
export function summaryWith({ words = [100, 26, 0, 1], ...fields } = {}) {
    const today = new Date();
    const heatmap = Array.from({ length: 84 }, (_, i) => {
        const day = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 83 + i);
        return { date: isoDay(day), words: 0 };
    });
    words.forEach((w, i) => (heatmap[84 - words.length + i].words = w));
    return {
        totalWords: 12345,
        totalReads: 7,
        totalMinutes: 125.6,
        monthWords: 900,
        prevMonthWords: 1000,
        monthChangePct: -12.4,
        monthTier: "Light",
        avgWpm: 250,
        avgRate: 1.2,
        currentStreak: 2,
        longestStreak: 5,
        daysActive: 9,
        heatmap,
        apps: [
            { app: "Firefox", words: 800, reads: 4 },
            { app: "Text App", words: 200, reads: 3 },
        ],
        today: isoDay(today),
        ...fields,
    };
}

export const EMPTY_SUMMARY = summaryWith({
    words: [],
    totalWords: 0,
    totalReads: 0,
    totalMinutes: 0,
    monthWords: 0,
    prevMonthWords: 0,
    monthChangePct: null,
    avgWpm: null,
    avgRate: null,
    currentStreak: 0,
    longestStreak: 0,
    daysActive: 0,
    apps: [],
});

// Seven reads, newest first; the third was stopped after 30 of 120 words, the fourth kept no text.
export function historyItems(now = Date.now()) {
    return Array.from({ length: 7 }, (_, i) => ({
        id: 100 - i,
        startedAt: now - (i + 1) * 5 * 60 * 1000,
        sourceApp: i === 1 ? null : "Firefox",
        words: i === 2 ? 120 : 40,
        wordsReached: i === 2 ? 30 : 40,
        durationMs: 20000,
        completed: i !== 2,
        preview: i === 3 ? "" : `Read number ${i + 1}`,
    }));
}

// Opens the hub; `setup(arg)` runs in the page before the view starts and shapes `window.hubHost`.
// With `settled` false it returns as soon as the page is loaded, before the status is known.
export async function openHub(browser, server, { setup = null, arg = null, query = "?view=hub&tab=stats", settled = true } = {}) {
    const page = await browser.newPage();
    await page.addInitScript({ path: path.join(repoRoot, "tests/views/pages/hub-host.js") });
    if (setup) await page.addInitScript(setup, arg);
    await page.goto(`${server.origin}/views/index.html${query}`);
    if (!settled) {
        await page.waitForFunction(() => window.neltaTestHost?.callsOf("auth_status").length > 0);
        return page;
    }
    await page.waitForFunction(() => ["signin", "tabs"].includes(document.getElementById("view").dataset.mode));
    return page;
}

export const calls = (page, command) => page.evaluate((c) => window.neltaTestHost.callsOf(c), command);
export const emitTo = (page, event, payload = null) => page.evaluate(([e, p]) => window.neltaTestHost.emit(e, p), [event, payload]);
export const text = (page, selector) => page.evaluate((s) => document.querySelector(s)?.textContent ?? null, selector);
export const texts = (page, selector) => page.evaluate((s) => [...document.querySelectorAll(s)].map((n) => n.textContent), selector);

export async function waitFor(page, fn, arg, label) {
    try {
        await page.waitForFunction(fn, arg, { timeout: 10000, polling: 20 });
    } catch (error) {
        throw new Error(`waited in vain for ${label}: ${error.message.split("\n")[0]}`);
    }
}

// axe-core over the page as it stands; fails on any serious or critical violation.
export async function assertAccessible(page, label) {
    if (!(await page.evaluate(() => typeof window.axe === "object"))) {
        await page.addScriptTag({ path: path.join(repoRoot, "node_modules/axe-core/axe.min.js") });
    }
    const violations = await page.evaluate(async () => {
        const result = await window.axe.run(document, { resultTypes: ["violations"] });
        return result.violations
            .filter((v) => v.impact === "serious" || v.impact === "critical")
            .map((v) => `${v.impact} ${v.id}: ${v.help} at ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
    });
    assert.deepEqual(violations, [], `${label}: axe-core found violations`);
}

// The element the keyboard is on, and whether a focus ring is drawn around it.
export const focused = (page) =>
    page.evaluate(() => {
        const node = document.activeElement;
        const style = getComputedStyle(node);
        return {
            text: (node.getAttribute("aria-label") || node.textContent || node.getAttribute("name") || "").trim(),
            tag: node.tagName.toLowerCase(),
            ring: style.outlineStyle !== "none" && parseFloat(style.outlineWidth) >= 2,
        };
    });
