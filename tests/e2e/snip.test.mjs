// Snip and read: Ctrl+Alt+Shift opens the overlay over the whole screen, a drag over a window
// showing text hides it, and the bar reads what the recogniser found there; Escape closes the
// overlay without a read.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { Product, chord, drag, resetWatch, sleep, tap, until, viewableWindows, watched } from "./desktop.mjs";

const READ_LIMIT_MS = 60000;
const TEXT = "Seven quiet harbours line the northern coast.";

let product;

before(async () => {
    product = await Product.start({ settings: { autoHide: false } });
});

after(async () => {
    await product?.stop();
});

const words = (text) => text.trim().split(/\s+/);
const overlay = () => viewableWindows("^Nelta snip$")[0];

async function openOverlay() {
    await chord("Control_L", "Alt_L", "Shift_L");
    const shown = await until("the overlay", overlay, 10000);
    assert.deepEqual(
        { x: shown.x, y: shown.y, width: shown.width, height: shown.height },
        { x: 0, y: 0, width: 1920, height: 1080 },
        "the overlay covers the screen",
    );
    // The page shows its hint once its handlers are in place, ready for a drag.
    const page = await product.program.page("snip");
    await until("the overlay's page ready", () => page.evaluate(() => document.querySelector(".snip .snip-hint") !== null));
    return page;
}

test("a drag over text on screen reads the recognised text", async () => {
    const { bar } = product;
    await product.withTextApp(["--text", TEXT], async () => {
        const [document] = viewableWindows("^Report - Text App$");
        assert.ok(document, "the document is shown");
        await resetWatch(bar);
        await openOverlay();
        // From just above the first line's left to past the end of its text, one line high.
        await drag({ x: document.x + 2, y: document.y + 2 }, { x: document.x + document.width - 4, y: document.y + 44 });
        await until("the overlay hidden", () => !overlay(), 10000);
        const seen = await until("the read delivered", async () => {
            const now = await watched(bar);
            return now.reads.length > 0 ? now : null;
        }, READ_LIMIT_MS);
        assert.equal(seen.reads[0].source, "Screen snip");
        assert.deepEqual(words(seen.reads[0].text), words(TEXT), `recognised: ${seen.reads[0].text}`);
        assert.ok(viewableWindows("^Nelta$").length > 0, "the bar is shown");
        await until("the read's end", async () => (await watched(bar)).statuses.at(-1) === "Done", READ_LIMIT_MS);
        assert.ok(product.program.log().includes("snip: captured "));
    });
});

test("Escape closes the overlay without a read", async () => {
    const { bar } = product;
    await resetWatch(bar);
    await openOverlay();
    tap("Escape");
    await until("the overlay hidden", () => !overlay(), 10000);
    await sleep(1000);
    assert.deepEqual((await watched(bar)).reads, [], "nothing was read");
});
