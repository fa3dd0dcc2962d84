// Bad conditions: the voice service goes away in the middle of a read. The bar says so in words a
// user understands, the program keeps working, and once the service is back the next read works.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { Product, chord, resetWatch, until, watched } from "./desktop.mjs";

const READ_LIMIT_MS = 60000;
const TEXT =
    "Morning fog lifted from the valley as the first train pulled out. The conductor checked the " +
    "tickets twice, and the passengers watched the orchards go by in long green rows.";

let product;

before(async () => {
    product = await Product.start({ settings: { autoHide: false } });
});

after(async () => {
    await product?.stop();
});

const card = (bar) =>
    bar.evaluate(() => {
        const node = document.querySelector(".error-card");
        return node && !node.hidden ? node.querySelector(".card-title")?.textContent ?? "" : null;
    });

test("the service stopped mid-read: the offline card, the program keeps working, and reads work again once it is back", async () => {
    const { bar, service, program } = product;
    await product.withTextApp(["--text", TEXT, "--select", "0", String(TEXT.length)], async () => {
        await resetWatch(bar);
        await chord("Control_L", "Alt_L");
        await until("a few words read", async () => (await watched(bar)).words.length >= 2, READ_LIMIT_MS);
        await service.stop();

        // The read under way ends one way or the other; the next one cannot reach the voice.
        await until("the read under way ended", async () => ["Done", "Couldn't read"].includes((await watched(bar)).statuses.at(-1)), READ_LIMIT_MS);
        await resetWatch(bar);
        await chord("Control_L", "Alt_L");
        await until("the error shown", async () => (await watched(bar)).statuses.at(-1) === "Couldn't read", READ_LIMIT_MS);
        assert.equal(await card(bar), "Can't reach the voice service");
        assert.ok(program.child.running, "the program is still running");
        const settings = await bar.evaluate(() => window.nelta.invoke("get_settings"));
        assert.equal(settings.autoHide, false, "and answers its views");

        await service.run();
        await resetWatch(bar);
        await chord("Control_L", "Alt_L");
        await until("the read after the service came back", async () => {
            const seen = await watched(bar);
            return seen.statuses.at(-1) === "Done" && seen.words.length > 0;
        }, READ_LIMIT_MS);
        assert.equal(await card(bar), null, "the card is gone");
        const { words, total } = await watched(bar);
        assert.equal(words.at(-1).index, total - 1, "read through to the last word");
    });
});
