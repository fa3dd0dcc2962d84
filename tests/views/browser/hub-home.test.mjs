// The hub's Home tab and tabs in Chromium with the test transport: the figures as laid out, the
// heat map, history with its actions and confirmation, reloads, failures, tab switching,
// keyboard use and the accessibility check of each state.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { browserSuite } from "../support/browser.mjs";
import {
    EMPTY_SUMMARY,
    SIGNED_IN,
    assertAccessible,
    calls,
    emitTo,
    focused,
    historyItems,
    openHub,
    summaryWith,
    text,
    texts,
    waitFor,
} from "../support/hub.mjs";

const suite = browserSuite();

// The hub signed in, its Home tab showing `summary` and `history`.
async function home({ summary = summaryWith(), history = historyItems(), query, extra = null } = {}) {
    const page = await openHub(suite.browser, suite.server, {
        query,
        arg: { summary, history, status: SIGNED_IN, extra },
        setup: ({ summary, history, status, extra }) => {
            Object.assign(window.hubHost, { summary, history, status });
            window.hubHost.texts = { 100: "The full text of read number one." };
            if (extra) Object.assign(window.hubHost, extra);
        },
    });
    if ((await page.evaluate(() => document.getElementById("view").dataset.tab)) === "stats") await homeLoaded(page);
    return page;
}

const homeLoaded = (page) =>
    waitFor(page, () => document.querySelector(".home-body .tiles, .home-body .load-error"), null, "the Home figures");
const summaryCalls = async (page) => (await calls(page, "stats_summary")).length;

describe("Home tab", () => {
    test("tiles, heat map, apps and the first five reads", async () => {
        const page = await home();
        assert.equal(await page.$(".note"), null, "no first-read note once something was read");
        const tiles = await page.evaluate(() =>
            [...document.querySelectorAll(".tile")].map((t) => [...t.querySelectorAll("h2, p")].map((n) => n.textContent)),
        );
        assert.deepEqual(tiles, [
            ["Words read", "12,345", "▼ -12% this month", "Light reader", "about 2 long-form features"],
            ["Listening pace", "250 wpm", "▲ 1.1× a typical silent reader", "Typical adult silent reading is 238 wpm · you play at 1.2×"],
            ["Eyes-off time", "2 h 6 min", "7 reads", "Time your eyes weren't on the screen"],
            ["Streak", "2 days", "Longest 5 · 9 active days", "Read something today to keep it going"],
        ]);
        assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll(".tile-line[data-mark]")].map((n) => n.dataset.mark)), ["down", "up"]);

        const heat = await page.evaluate(() => {
            const columns = [...document.querySelectorAll(".heat-grid .heat-column")];
            const cells = [...document.querySelectorAll(".heat-grid .heat-cell")];
            return {
                columns: columns.map((c) => c.children.length),
                levels: cells.slice(-4).map((c) => Number(c.dataset.level)),
                zero: cells.slice(0, 80).every((c) => c.dataset.level === "0"),
                today: cells.findIndex((c) => c.classList.contains("today")),
                lastTitle: cells.at(-1).title,
                caption: document.querySelector(".heat-caption").textContent,
                legend: document.querySelector(".heat-legend").textContent,
                swatches: document.querySelectorAll(".heat-legend .heat-cell").length,
            };
        });
        const today = await page.evaluate(() => window.hubHost.summary.today);
        assert.deepEqual(heat, {
            columns: Array(12).fill(7),
            levels: [4, 2, 0, 1],
            zero: true,
            today: 83,
            lastTitle: `${today}: 1 words`,
            caption: `${today}: 1 words`,
            legend: "LessMore",
            swatches: 5,
        });

        assert.deepEqual(await texts(page, ".app-row .app-name"), ["Firefox", "Text App"]);
        assert.deepEqual(await texts(page, ".app-row .app-words"), ["800 words", "200 words"]);
        assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll(".app-fill")].map((f) => f.style.width)), ["100%", "25%"]);

        assert.deepEqual(await calls(page, "stats_history"), [{ limit: 40 }]);
        assert.deepEqual(await texts(page, ".history-preview"), ["Read number 1", "Read number 2", "Read number 3", "Text not kept", "Read number 5"]);
        assert.deepEqual(await texts(page, ".history-line"), [
            "5 min ago · Firefox · 40 words · <1 min",
            "10 min ago · Unknown app · 40 words · <1 min",
            "15 min ago · Firefox · 30 of 120 words · <1 min",
            "20 min ago · Firefox · 40 words · <1 min",
            "25 min ago · Firefox · 40 words · <1 min",
        ]);
        assert.equal(await page.evaluate(() => document.querySelector(".history-preview.empty em")?.textContent), "Text not kept");
        const buttons = await page.evaluate(() =>
            [...document.querySelectorAll(".history-item")].map((row) => [...row.querySelectorAll("button")].map((b) => b.title)),
        );
        assert.deepEqual(buttons, [["Read again", "Delete"], ["Read again", "Delete"], ["Read again", "Delete"], ["Delete"], ["Read again", "Delete"]]);
        await assertAccessible(page, "Home with data");

        await page.click("text=Show all 7");
        assert.equal((await texts(page, ".history-preview")).length, 7);
        await page.click("text=Show fewer");
        assert.equal((await texts(page, ".history-preview")).length, 5);
        await page.close();
    });

    test("with nothing read: the note and the empty lines", async () => {
        const page = await home({ summary: EMPTY_SUMMARY, history: [] });
        assert.equal(await text(page, ".note"), "Nothing read yet. Select some text anywhere and press your hotkey. Your stats start with the first read.");
        assert.equal(await text(page, ".note strong"), "Nothing read yet.");
        assert.equal(await text(page, ".apps .muted"), "Apps show up here after your first read.");
        assert.equal(await text(page, ".history .muted"), "Your reads appear here. Stored only on this computer.");
        assert.equal(await page.$(".clear-history"), null);
        assert.deepEqual(await texts(page, ".tile-value"), ["0", "—", "<1 min", "0 days"]);
        assert.deepEqual(await texts(page, ".tile-pace .tile-line"), ["Reads of 5 s or more count"]);
        assert.equal(await page.evaluate(() => document.querySelectorAll(".heat-grid .heat-cell[data-level='0']").length), 84);
        await assertAccessible(page, "Home empty");
        await page.close();
    });

    test("Read again reads the kept text under its app; Delete removes and reloads", async () => {
        const page = await home();
        await page.click(".history-item[data-id='100'] .read-again");
        await waitFor(page, () => window.neltaTestHost.callsOf("read_text").length === 1, null, "the read");
        assert.deepEqual(await calls(page, "stats_text"), [{ id: 100 }]);
        assert.deepEqual(await calls(page, "read_text"), [{ text: "The full text of read number one.", source: "Firefox" }]);

        // A row whose text is gone by now: nothing is read.
        await page.click(".history-item[data-id='99'] .read-again");
        await waitFor(page, () => window.neltaTestHost.callsOf("stats_text").length === 2, null, "the second lookup");
        await new Promise((resolve) => setTimeout(resolve, 100));
        assert.equal((await calls(page, "read_text")).length, 1);

        const before = await summaryCalls(page);
        await page.focus(".history-item[data-id='99'] .delete");
        await page.keyboard.press("Enter");
        await waitFor(page, () => !document.querySelector(".history-item[data-id='99']"), null, "the row gone");
        assert.deepEqual(await calls(page, "stats_delete"), [{ id: 99 }]);
        assert.equal(await summaryCalls(page), before + 1, "the figures reload");
        assert.equal(
            await page.evaluate(() => document.activeElement.closest(".history-item")?.dataset.id),
            "98",
            "the keyboard stays on the row that took its place",
        );
        await page.close();
    });

    test("Clear history asks first; Cancel and Escape keep everything", async () => {
        const page = await home();
        await page.click(".clear-history");
        assert.equal(await page.evaluate(() => document.querySelector("dialog.confirm").open), true);
        assert.equal(await text(page, "dialog.confirm h2"), "Clear your reading history?");
        assert.equal((await focused(page)).text, "Cancel", "the safe choice has the keyboard");
        await assertAccessible(page, "clear history confirmation");
        await page.keyboard.press("Enter");
        assert.equal(await page.evaluate(() => document.querySelector("dialog.confirm").open), false);
        await page.click(".clear-history");
        await page.keyboard.press("Escape");
        assert.deepEqual(await calls(page, "stats_clear"), []);

        await page.evaluate(() => (window.hubHost.summary = { ...window.hubHost.summary, totalReads: 0 }));
        await page.click(".clear-history");
        await page.click("dialog.confirm .danger");
        await waitFor(page, () => document.querySelector(".history .muted"), null, "the empty history");
        assert.deepEqual(await calls(page, "stats_clear"), [{}]);
        assert.ok(await page.$(".note"), "the figures reloaded after the clear");
        await page.close();
    });

    test("failures: loading shows the text in place of the tab; actions show it in the history", async () => {
        const page = await home({ extra: { fail: { stats_history: "stats unavailable" } } });
        assert.equal(await text(page, ".home-body .load-error"), "stats unavailable");
        assert.equal(await page.$(".tiles"), null);

        await page.evaluate(() => (window.hubHost.fail = { stats_delete: "database is locked" }));
        await page.evaluate(() => window.dispatchEvent(new Event("focus")));
        await waitFor(page, () => document.querySelector(".tiles"), null, "the figures after a focus");
        await page.click(".history-item[data-id='100'] .delete");
        await waitFor(page, () => document.querySelector(".history .form-error"), null, "the failure");
        assert.equal(await text(page, ".history .form-error"), "database is locked");
        assert.ok(await page.$(".history-item[data-id='100']"), "nothing was removed");

        await page.evaluate(() => (window.hubHost.fail = { read_text: "stats unavailable" }));
        await page.click(".history-item[data-id='100'] .read-again");
        await waitFor(page, () => document.querySelector(".history .form-error")?.textContent === "stats unavailable", null, "the read's failure");
        await page.evaluate(() => (window.hubHost.fail = {}));
        await page.click(".history-item[data-id='100'] .read-again");
        await waitFor(page, () => !document.querySelector(".history .form-error"), null, "the failure gone after a read that worked");
        await page.close();
    });

    test("reloads on window focus, on nelta:hub-tab and shortly after a read ends", async () => {
        const page = await home({ summary: EMPTY_SUMMARY, history: [] });
        const first = await summaryCalls(page);
        await page.evaluate((s) => (window.hubHost.summary = s), summaryWith());
        await page.evaluate(() => window.dispatchEvent(new Event("focus")));
        await waitFor(page, () => !document.querySelector(".note"), null, "the new figures");
        await emitTo(page, "nelta:hub-tab", "stats");
        await emitTo(page, "nelta:read-ended");
        await waitFor(page, (n) => window.neltaTestHost.callsOf("stats_summary").length === n, first + 3, "three reloads");
        await page.close();
    });
});

describe("tabs", () => {
    test("nelta:hub-tab switches between the two tabs and ignores anything else; the address picks the first", async () => {
        const page = await home();
        const selected = () => page.evaluate(() => document.querySelector("[role=tab][aria-selected=true]").textContent);
        assert.equal(await selected(), "Home");
        await emitTo(page, "nelta:hub-tab", "settings");
        await waitFor(page, () => document.getElementById("view").dataset.tab === "settings", null, "Settings");
        assert.equal(await selected(), "Settings");
        assert.equal(await text(page, ".account-line strong"), "reader@example.com");
        await assertAccessible(page, "Settings tab");
        await emitTo(page, "nelta:hub-tab", "account");
        await emitTo(page, "nelta:hub-tab", null);
        assert.equal(await selected(), "Settings");
        await emitTo(page, "nelta:hub-tab", "stats");
        await waitFor(page, () => document.getElementById("view").dataset.tab === "stats", null, "Home");
        await page.close();

        for (const query of ["?view=hub&tab=settings", "?view=settings"]) {
            const opened = await home({ query });
            assert.equal(await opened.evaluate(() => document.getElementById("view").dataset.tab), "settings", query);
            assert.equal((await calls(opened, "stats_summary")).length, 0, "Home loads only when shown");
            await opened.close();
        }
    });

    test("tabs and Home are operable by keyboard, with a ring; Sign out brings the card back", async () => {
        const page = await home();
        await page.focus("[role=tab][aria-selected=true]");
        assert.deepEqual(await focused(page), { text: "Home", tag: "button", ring: true });
        await page.keyboard.press("ArrowRight");
        assert.equal(await page.evaluate(() => document.getElementById("view").dataset.tab), "settings");
        assert.deepEqual(await focused(page), { text: "Settings", tag: "button", ring: true });
        await page.keyboard.press("ArrowLeft");
        await homeLoaded(page);

        // Tab order through Home: the heat map, then the history's controls.
        await page.keyboard.press("Tab");
        assert.equal(await page.evaluate(() => document.activeElement.classList.contains("heat-grid")), true);
        assert.equal((await focused(page)).ring, true);
        const today = await page.evaluate(() => window.hubHost.summary.today);
        assert.equal(await text(page, ".heat-caption"), `${today}: 1 words`);
        for (let i = 0; i < 3; i++) await page.keyboard.press("ArrowUp");
        assert.equal(await text(page, ".heat-caption"), `${await page.evaluate(() => window.hubHost.summary.heatmap[80].date)}: 100 words`);
        assert.equal(await page.evaluate(() => document.querySelector(".heat-cell.cursor")?.dataset.level), "4");
        await page.keyboard.press("Tab");
        assert.deepEqual(await focused(page), { text: "Clear history", tag: "button", ring: true });
        await page.keyboard.press("Tab");
        assert.deepEqual(await focused(page), { text: "Read again", tag: "button", ring: true });
        await page.keyboard.press("Enter");
        await waitFor(page, () => window.neltaTestHost.callsOf("read_text").length === 1, null, "the read");

        // A reload while the keyboard is on a control keeps it there.
        await page.evaluate(() => window.dispatchEvent(new Event("focus")));
        await waitFor(page, () => window.neltaTestHost.callsOf("stats_summary").length >= 3, null, "reload");
        await new Promise((resolve) => setTimeout(resolve, 100));
        assert.deepEqual(await focused(page), { text: "Read again", tag: "button", ring: true });

        await emitTo(page, "nelta:hub-tab", "settings");
        await page.click("text=Sign out");
        await waitFor(page, () => window.neltaTestHost.callsOf("auth_sign_out").length === 1, null, "sign-out");
        await emitTo(page, "nelta:auth", { ...SIGNED_IN, signedIn: false, email: null, plan: "", wordsLimit: 0 });
        await waitFor(page, () => document.getElementById("view").dataset.mode === "signin", null, "the card");
        await page.close();
    });
});
