// Offline models through the hub: the model card of the language chosen for offline translation
// downloads a model the local service serves (generated files with their real hashes), shows it
// ready with its size, and removes it again.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { Product, tempDir, until } from "./desktop.mjs";

let product;
let models;

// English to German, as the service lays a model out: <pair>/<version>/<file>; 3 MB in all.
function writeModel(root) {
    const folder = path.join(root, "ende", "1.0");
    fs.mkdirSync(folder, { recursive: true });
    const files = {
        "model.ende.intgemm.alphas.bin": 2_400_000,
        "lex.50.50.ende.s2t.bin": 400_000,
        "vocab.ende.spm": 200_000,
    };
    for (const [name, size] of Object.entries(files)) fs.writeFileSync(path.join(folder, name), crypto.randomBytes(size));
}

before(async () => {
    models = tempDir("models");
    writeModel(models);
    product = await Product.start({ settings: { translateTo: "de", translateEngine: "offline" }, models });
});

after(async () => {
    await product?.stop();
    if (models) fs.rmSync(models, { recursive: true, force: true });
});

const cardText = (hub) => hub.evaluate(() => document.querySelector(".model-card")?.textContent ?? "");

async function pressInCard(hub, label) {
    const found = await hub.evaluate((text) => {
        const button = [...document.querySelectorAll(".model-card button")].find((b) => b.textContent === text);
        button?.scrollIntoView({ block: "center" });
        button?.click();
        return Boolean(button);
    }, label);
    assert.ok(found, `the card offers "${label}"`);
}

test("the model card downloads the German model from the service, shows it ready, and removes it", async () => {
    const { bar, program } = product;
    await bar.evaluate(() => window.nelta.invoke("open_hub", { tab: "settings" }));
    const hub = await program.page("hub");
    await until("the model card offering the download", async () => (await cardText(hub).catch(() => "")).includes("Download 3 MB"), 20000);
    assert.match(await cardText(hub), /The German model is a one-time download of 3 MB\./);
    await hub.evaluate(() => {
        window.progressSeen = [];
        window.nelta.listen("nelta:model-progress", (event) => window.progressSeen.push(event));
        // What the card said on the way, however short the download.
        window.cardTexts = [];
        const card = document.querySelector(".model-card");
        new MutationObserver(() => window.cardTexts.push(card.textContent)).observe(card, { childList: true, subtree: true, characterData: true });
    });

    // A download cut short earlier left the largest file complete: this one resumes after it, so the
    // card has progress to show at once, however fast the loopback is.
    const dataDir = path.join(product.program.configDir, "..", "..", ".local", "share", "com.tarnwick.nelta");
    const kept = path.join(dataDir, "models", "ende", "1.0");
    fs.mkdirSync(kept, { recursive: true });
    fs.copyFileSync(path.join(models, "ende", "1.0", "model.ende.intgemm.alphas.bin"), path.join(kept, "model.ende.intgemm.alphas.bin"));

    await pressInCard(hub, "Download 3 MB");
    await until("the model ready", async () => (await cardText(hub)).includes("German model ready"), 60000);
    assert.match(await cardText(hub), /German model ready · 3 MB on this computer\./);
    const progress = await hub.evaluate(() => window.progressSeen);
    const last = progress.at(-1);
    assert.deepEqual({ pair: last.pair, finished: last.finished, error: last.error, complete: last.done === last.total }, { pair: "ende", finished: true, error: null, complete: true });
    assert.equal(last.total, 3_000_000);
    const shown = await hub.evaluate(() => window.cardTexts);
    assert.ok(shown.some((text) => /Downloading the German model… .* of 3 MB/.test(text)), `the card showed the progress: ${JSON.stringify(shown)}`);
    const [pairs, bytes] = await hub.evaluate(() => window.nelta.invoke("models_installed"));
    assert.deepEqual(pairs, ["ende"]);
    assert.ok(bytes >= 3_000_000, `bytes on disk: ${bytes}`);

    await pressInCard(hub, "Remove");
    await until("the download offered again", async () => (await cardText(hub)).includes("Download 3 MB"), 20000);
    assert.deepEqual(await hub.evaluate(() => window.nelta.invoke("models_installed")), [[], 0]);
});
