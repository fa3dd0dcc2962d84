// The bar in Chromium on a fake clock: the empty note, failed snips, the hide timer held off by
// the pointer, and the window following the card's size.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { calls, emitted, emitTo, openBar, status } from "../support/bar.mjs";
import { launchBrowser } from "../support/browser.mjs";
import { startServer } from "../support/server.mjs";

let server;
let browser;

before(async () => {
    server = await startServer();
    browser = await launchBrowser();
});

after(async () => {
    await browser?.close();
    await server?.close();
});

const hides = async (page) => (await calls(page, "hide_bar")).length;
const phase = (page) => page.getAttribute("#bar", "data-phase");
const buttons = (page) => page.$$eval("#bar .error-card button", (nodes) => nodes.map((n) => n.textContent));

describe("bar: notes and the hide timer", () => {
    test("the empty note: its text, the clipboard, hiding after 4.5 s whatever autoHide, held off by the pointer", async () => {
        const page = await openBar(browser, server, { clock: true, before: () => (window.barHost.settings.autoHide = false) });
        await emitTo(page, "nelta:empty", { needsPermission: false, translocated: false, lostPermission: false });
        assert.equal(await status(page), "Nothing selected");
        assert.equal(await page.textContent("#bar .note-text"), "Select some text first, then press Ctrl+Alt.");
        assert.equal(await page.isHidden("#bar .panel"), true);
        assert.deepEqual((await calls(page, "set_playing")).map((a) => a.playing), [false]);
        assert.deepEqual(await emitted(page), ["nelta:read-ended"]);
        await page.click("text=Read the clipboard instead");
        assert.equal((await calls(page, "read_clipboard")).length, 1);

        await page.mouse.move(900, 600);
        await page.clock.runFor(4400);
        assert.equal(await hides(page), 0);
        await page.hover("#bar .status");
        await page.clock.runFor(200);
        assert.equal(await hides(page), 0, "not hidden from under the pointer");
        await page.mouse.move(900, 600);
        await page.clock.runFor(1300);
        assert.equal(await hides(page), 0);
        await page.clock.runFor(200);
        assert.equal(await hides(page), 1);

        // The window follows the card: its size plus the margin on every side.
        const box = await page.evaluate(() => {
            const rect = document.querySelector("#bar").getBoundingClientRect();
            return { width: Math.ceil(rect.width) + 24, height: Math.ceil(rect.height) + 24 };
        });
        assert.deepEqual((await calls(page, "resize_bar")).at(-1), box);
        assert.equal(box.width, 544);
        await page.close();
    });

    test("permission needed: the advice and its button, and 12 s before hiding", async () => {
        const page = await openBar(browser, server, { clock: true });
        await page.mouse.move(900, 600);
        await emitTo(page, "nelta:empty", { needsPermission: true, translocated: false, lostPermission: false });
        assert.equal(await status(page), "Permission needed");
        assert.doesNotMatch(await page.textContent("#bar .note"), /Select some text first/);
        await page.click("text=Open accessibility settings");
        assert.equal((await calls(page, "open_accessibility_settings")).length, 1);
        assert.equal(await page.textContent("#bar .note-failure"), "", "opened: nothing to say");
        // A desktop whose settings cannot be opened: the note says so, where the user looks.
        const why = "Nelta can't open the accessibility settings on this desktop. Open them from your desktop's settings.";
        await page.evaluate((error) => (window.barHost.accessibilitySettingsError = error), why);
        await page.click("text=Open accessibility settings");
        await page.waitForFunction((text) => document.querySelector("#bar .note-failure").textContent === text, why);
        await page.mouse.move(900, 600);
        await page.clock.runFor(11900);
        assert.equal(await hides(page), 0);
        await page.clock.runFor(200);
        assert.equal(await hides(page), 1);
        await page.close();
    });

    test("a failed snip: its message as the card, reported not playing, hidden after 5 s", async () => {
        const page = await openBar(browser, server, { clock: true });
        await page.mouse.move(900, 600);
        await emitTo(page, "nelta:read-error", "No text found in that region");
        assert.equal(await phase(page), "error");
        assert.equal(await page.textContent("#bar .card-title"), "No text found in that region");
        assert.equal(await page.textContent("#bar .card-detail"), "Try a tighter selection around the text.");
        assert.deepEqual(await buttons(page), []);
        assert.deepEqual((await calls(page, "set_playing")).map((a) => a.playing), [false]);
        assert.deepEqual(await emitted(page), ["nelta:read-ended"]);
        await page.clock.runFor(4900);
        assert.equal(await hides(page), 0);
        await page.clock.runFor(200);
        assert.equal(await hides(page), 1);
        await emitTo(page, "nelta:read-error", "");
        assert.equal(await page.textContent("#bar .card-title"), "Couldn't read that");
        await page.close();
    });

    test("an idle bar suspends its audio output, a held chord or a read wakes it", async () => {
        const page = await openBar(browser, server, { clock: true, before: () => (window.barHost.settings.autoHide = false) });
        const contextState = () => page.evaluate(async () => (await import("./js/audio.js")).contextState());
        // The context's own transitions answer on the audio thread, in real time.
        const becomes = async (wanted) => {
            for (let i = 0; i < 100 && (await contextState()) !== wanted; i++) await new Promise((r) => setTimeout(r, 20));
            return contextState();
        };
        // The start-up audio check runs the context, then leaves it idle.
        await page.clock.runFor(2500);
        assert.equal(await becomes("suspended"), "suspended");

        await emitTo(page, "nelta:arm");
        assert.equal(await becomes("running"), "running");
        await emitTo(page, "nelta:disarm");
        await page.clock.runFor(1900);
        assert.equal(await contextState(), "running", "not before the idle time has passed");
        await page.clock.runFor(200);
        assert.equal(await becomes("suspended"), "suspended", "a chord that read nothing lets it sleep again");

        await emitTo(page, "nelta:read", { text: "The quick brown fox jumps over the lazy dog.", source: "Firefox" });
        assert.equal(await becomes("running"), "running");
        await page.close();
    });
});
