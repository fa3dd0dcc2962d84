// The snip overlay in Chromium with the test transport: dragging, the minimum size, the busy
// guard, Escape, and what a failed capture reports.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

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

// The overlay at device pixel ratio 2; each snip_capture waits until the test settles it with
// window.settleCapture(error?).
async function openOverlay() {
    const page = await browser.newPage();
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Emulation.setDeviceMetricsOverride", { width: 800, height: 600, deviceScaleFactor: 2, mobile: false });
    await page.addInitScript(() => {
        window.neltaTestSetup = (host) => {
            host.handle("snip_cancel", () => null);
            host.handle(
                "snip_capture",
                () =>
                    new Promise((resolve, reject) => {
                        window.settleCapture = (error) => (error ? reject(error) : resolve(null));
                    }),
            );
        };
    });
    await page.goto(`${server.origin}/views/index.html?view=snip`);
    await page.waitForSelector(".snip-hint");
    return page;
}

const calls = (page, command) => page.evaluate((c) => window.neltaTestHost.callsOf(c), command);
const rectBox = (page) =>
    page.evaluate(() => {
        const box = document.querySelector(".snip-rect");
        if (!box) return null;
        const r = box.getBoundingClientRect();
        return { x: r.x, y: r.y, w: r.width, h: r.height, label: box.textContent };
    });

async function drag(page, from, to, button = "left") {
    await page.mouse.move(from[0], from[1]);
    await page.mouse.down({ button });
    await page.mouse.move(to[0], to[1], { steps: 3 });
}

async function waitFor(page, check) {
    for (let i = 0; i < 200; i++) {
        if (await check()) return;
        await new Promise((resolve) => setTimeout(resolve, 25));
    }
    assert.fail("condition never held");
}

describe("snip overlay", () => {
    test("dragging up and left sends the rectangle at the pointer with the pixel ratio", async () => {
        const page = await openOverlay();
        assert.equal(await page.textContent(".snip-hint"), "Drag over any text on screen to read it. Esc to cancel.");
        assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector(".snip")).backgroundColor), "rgba(20, 18, 16, 0.32)");

        await drag(page, [300, 200], [180, 150]);
        assert.deepEqual(await rectBox(page), { x: 180, y: 150, w: 120, h: 50, label: "" });
        assert.equal(await page.$(".snip-hint"), null);
        await page.mouse.up();

        assert.deepEqual(await calls(page, "snip_capture"), [{ x: 180, y: 150, w: 120, h: 50, scale: 2 }]);
        assert.equal((await rectBox(page)).label, "Reading the text…");
        await page.evaluate(() => window.settleCapture());
        await waitFor(page, async () => (await rectBox(page)) === null);
        assert.ok(await page.$(".snip-hint"), "the hint is back for the next snip");
        await page.close();
    });

    test("too small drags, clicks and right-button drags send nothing", async () => {
        const page = await openOverlay();
        for (const [from, to] of [
            [[100, 100], [107, 300]], // 7 x 200
            [[100, 100], [300, 107]], // 200 x 7
            [[50, 50], [50, 50]], // a click
        ]) {
            await drag(page, from, to);
            await page.mouse.up();
            assert.equal(await rectBox(page), null, JSON.stringify([from, to]));
        }
        await drag(page, [100, 100], [300, 300], "right");
        assert.equal(await rectBox(page), null);
        await page.mouse.up({ button: "right" });
        assert.deepEqual(await calls(page, "snip_capture"), []);
        await page.close();
    });

    test("a press during a capture does nothing; a rejection is reported", async () => {
        const page = await openOverlay();
        await drag(page, [100, 100], [200, 160]);
        await page.mouse.up();
        await drag(page, [400, 400], [500, 500]);
        await page.mouse.up();
        assert.equal((await calls(page, "snip_capture")).length, 1);
        assert.deepEqual(await rectBox(page), { x: 100, y: 100, w: 100, h: 60, label: "Reading the text…" });

        await page.evaluate(() => window.settleCapture("No text found in that area."));
        await waitFor(page, async () => (await calls(page, "report_error")).length > 0);
        assert.deepEqual(await calls(page, "report_error"), [{ kind: "snip", message: "No text found in that area.", stack: "" }]);
        await waitFor(page, async () => (await rectBox(page)) === null);

        // Free again: the next drag is sent.
        await drag(page, [10, 10], [40, 40]);
        await page.mouse.up();
        assert.equal((await calls(page, "snip_capture")).length, 2);
        await page.close();
    });

    test("Escape cancels, also in the middle of a drag", async () => {
        const page = await openOverlay();
        await page.keyboard.press("Escape");
        await drag(page, [100, 100], [200, 200]);
        await page.keyboard.press("Escape");
        await waitFor(page, async () => (await calls(page, "snip_cancel")).length === 2);
        await page.keyboard.press("a");
        assert.equal((await calls(page, "snip_cancel")).length, 2);
        assert.deepEqual(await calls(page, "snip_capture"), []);
        await page.close();
    });
});
