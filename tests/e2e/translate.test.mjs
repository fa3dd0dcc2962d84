// Translated reads through the whole product: the local service translates offline and speaks
// the translation, the bar shows it and lights its words, and a target the service cannot
// translate to gets the translation card, not the offline one.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { Product, TextApp, chord, resetWatch, until, watched } from "./desktop.mjs";

const READ_LIMIT_MS = 60000;

let product;
let bar;

before(async () => {
    product = await Product.start({ settings: { autoHide: false, translateTo: "es" } });
    ({ bar } = product);
});

after(async () => {
    await product?.stop();
});

const panelText = () => bar.evaluate(() => document.querySelector("#bar .panel").textContent);

async function chooseTarget(code) {
    await bar.evaluate(async (target) => {
        const settings = await window.nelta.invoke("get_settings");
        await window.nelta.invoke("save_settings", { settings: { ...settings, translateTo: target } });
    }, code);
}

test("with Spanish chosen, Ctrl+Alt over English text reads its Spanish translation with the words lit in order", async () => {
    const text = TextApp.FIRST;
    await product.withTextApp(["--select", "0", String(text.length)], async () => {
        await resetWatch(bar);
        await chord("Control_L", "Alt_L");
        await until("the read's end", async () => (await watched(bar)).statuses.at(-1) === "Done", READ_LIMIT_MS);
        const seen = await watched(bar);

        const spanish = await bar.evaluate((source) => window.nelta.invoke("nelta_translate", { text: source, target: "es" }), text);
        assert.notEqual(spanish.trim(), text);
        assert.equal((await panelText()).trim(), spanish.trim());
        assert.ok(seen.statuses.includes("Reading from Text App · in Spanish"), seen.statuses.join(" | "));

        // Every word of the translation lit, once each, in order, while its audio played.
        const lit = seen.words.map((w) => w.index);
        assert.ok(lit.length >= seen.total - 1, `${lit.length} of ${seen.total} words lit`);
        for (let i = 1; i < lit.length; i++) assert.ok(lit[i] > lit[i - 1], `words out of order: ${lit.join(",")}`);
        assert.ok(seen.words.every((w) => typeof w.time === "number" && w.time > 0), "each word lit while audio played");
    });
});

test("a target the service has no translator for shows the translation card; reading untranslated works", async () => {
    await chooseTarget("ja");
    const text = TextApp.FIRST;
    await product.withTextApp(["--select", "0", String(text.length)], async () => {
        await resetWatch(bar);
        await chord("Control_L", "Alt_L");
        await until("the error card", () => bar.evaluate(() => document.querySelector("#bar").dataset.phase === "error"), READ_LIMIT_MS);
        assert.equal(await bar.textContent("#bar .card-title"), "Couldn't translate that");
        assert.match(await bar.textContent("#bar .card-detail"), /Japanese isn.t available on this service\./);

        await bar.evaluate(() =>
            [...document.querySelectorAll("#bar .error-card button")].find((b) => b.textContent === "Read without translating").click(),
        );
        await until("the untranslated read's end", async () => (await watched(bar)).statuses.at(-1) === "Done", READ_LIMIT_MS);
        assert.equal((await panelText()).trim(), text);
    });
    await chooseTarget("es");
});
