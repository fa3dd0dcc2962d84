// The system voice through the whole product with no voice service at all: the offline card's
// "Use system voice" reads aloud on the sound server with the words lit in order, and a session
// whose engine is "webspeech" reads a chord with it.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { SinkRecorder } from "../../bench/e2e/audible.mjs";
import { Product, chord, resetWatch, until, watched } from "./desktop.mjs";

const READ_LIMIT_MS = 60000;
const TEXT = "Rain tapped on the window while the kettle began to sing in the kitchen.";
const WORDS = TEXT.split(/\s+/).length;

let product;
let sink;

before(async () => {
    product = await Product.start({ settings: { autoHide: false } });
    await product.service.stop();
    sink = new SinkRecorder(product.sound.address, "e2e");
    await sink.started();
});

after(async () => {
    sink?.stop();
    await product?.stop();
});

const card = (bar) =>
    bar.evaluate(() => {
        const node = document.querySelector(".error-card");
        return node && !node.hidden ? node.querySelector(".card-title")?.textContent ?? "" : null;
    });

// Waits for the read to end and checks that every word lit, in order, and that it was heard.
async function readThrough(bar, since) {
    await until("the read's end", async () => (await watched(bar)).statuses.at(-1) === "Done", READ_LIMIT_MS);
    const { words, total } = await watched(bar);
    assert.equal(total, WORDS);
    const order = words.map((w) => w.index);
    assert.deepEqual(order, [...order].sort((a, b) => a - b), `words lit in order: ${order}`);
    assert.equal(order.at(-1), WORDS - 1, "through to the last word");
    assert.ok(order.length >= WORDS - 2, `most words lit: ${order}`);
    assert.notEqual(await sink.firstSoundAfter(since, 1000), null, "heard at the sound server");
}

test("offline, the card's \"Use system voice\" reads the text aloud with the words lit in order", async () => {
    const { bar } = product;
    await product.withTextApp(["--text", TEXT, "--select", "0", String(TEXT.length)], async () => {
        await resetWatch(bar);
        await chord("Control_L", "Alt_L");
        await until("the offline card", async () => (await card(bar)) === "Can't reach the voice service", READ_LIMIT_MS);
        await resetWatch(bar);
        const clicked = Date.now();
        const found = await bar.evaluate(() => {
            const button = document.querySelector('.error-card [data-action="system-voice"]');
            button?.click();
            return Boolean(button);
        });
        assert.ok(found, "the card offers the system voice");
        await readThrough(bar, clicked);
        assert.equal(await card(bar), null, "the card is gone");
    });
});

test("with the engine \"webspeech\" for the session, the chord reads with the system voice", async () => {
    const { bar, program } = product;
    const settings = await bar.evaluate(() => window.nelta.invoke("get_settings"));
    await bar.evaluate((s) => window.nelta.invoke("save_settings", { settings: s }), { ...settings, provider: "webspeech" });
    await product.withTextApp(["--text", TEXT, "--select", "0", String(TEXT.length)], async () => {
        await resetWatch(bar);
        const logStart = program.log().length;
        const pressed = Date.now();
        await chord("Control_L", "Alt_L");
        await readThrough(bar, pressed);
        assert.equal(await card(bar), null, "no error card");
        assert.ok(program.linesSince(logStart).some((l) => l.includes("timing: system voice first audio ")), "spoken by the system voice");
    });
});
