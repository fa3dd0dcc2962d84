// The first run, for real, on a fresh home started by the login item ("--minimized"): the tour
// opens, the user signs in with the code from the service's outbox, keeps the hotkeys, hears a
// voice sample on the sound server, reads the tour's own paragraph with the chord, and finishes;
// no later start opens it, by the user or by the login item.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { Product, chord, resetWatch, sleep, until, viewableWindows, watched } from "./desktop.mjs";

const READ_LIMIT_MS = 60000;

let product;

before(async () => {
    product = await Product.start({ signedIn: false, settings: { onboarded: false, autoHide: false }, args: ["--minimized"] });
});

after(async () => {
    await product?.stop();
});

const step = (page) => page.evaluate(() => document.getElementById("view").dataset.step).catch(() => null);
const untilStep = (page, name) => until(`the ${name} step`, async () => (await step(page)) === name);
const pressButton = (page, label) => page.click(`button:text-is("${label}")`, { force: true });
// The program's windows mapped on screen (the bar, the hub, the tour, the snip overlay).
const visibleWindows = () => viewableWindows("Nelta").map((w) => w.id);
const tourPages = () => product.program.browser.contexts().flatMap((c) => c.pages()).filter((p) => p.url().includes("view=onboarding"));

test("the first start, by the login item, opens the tour, and it goes from sign-in to a first read to done", async () => {
    const { program, service, bar, sound } = product;
    const page = await program.page("onboarding");
    await untilStep(page, "welcome");
    await pressButton(page, "Let's go");
    await untilStep(page, "account");

    await page.click(".signin-form input[name=email]", { force: true });
    await page.keyboard.type(service.email);
    await page.keyboard.press("Enter");
    await until("the code step", () => page.evaluate(() => document.querySelector(".signin-form")?.dataset.step === "code"));
    const code = await until("the code in the outbox", () => service.latestCode(service.email));
    await page.click(".signin-form input[name=code]", { force: true });
    await page.keyboard.type(code);
    await page.keyboard.press("Enter");
    await untilStep(page, "hotkey");

    await pressButton(page, "Continue");
    await untilStep(page, "voice");
    await resetWatch(bar);
    await page.click('label:has-text("George")', { force: true });
    await pressButton(page, "Hear this voice");
    await until("the sample read", async () => (await watched(bar)).reads.length === 1, READ_LIMIT_MS);
    assert.deepEqual((await watched(bar)).reads[0].text, "Hi, I'm George. This is how I sound reading your emails, articles and documents.");
    await until("the sample on the sound server", () => sound.streams().length > 0, READ_LIMIT_MS);
    await until("the sample's end", async () => (await watched(bar)).statuses.includes("Done"), READ_LIMIT_MS);

    await pressButton(page, "Continue");
    await untilStep(page, "try");
    // The sample was a read too, so the step already offers to go on; the user tries it anyway.
    // The user selects the tour's paragraph and presses the chord.
    const paragraph = await page.evaluate(() => {
        const node = document.querySelector(".try-paragraph");
        const range = document.createRange();
        range.selectNodeContents(node);
        getSelection().removeAllRanges();
        getSelection().addRange(range);
        return node.textContent;
    });
    await sleep(400);
    await resetWatch(bar);
    await chord("Control_L", "Alt_L");
    await until("the paragraph read", async () => (await watched(bar)).reads.length === 1, READ_LIMIT_MS);
    assert.equal((await watched(bar)).reads[0].text, paragraph);
    assert.equal((await watched(bar)).reads[0].source, "Nelta", "a read in the tour comes from the product");
    assert.equal(await page.textContent(".step-actions .primary"), "Continue");
    assert.equal(await page.textContent(".try-status"), "That's it. That works in every app the same way.");
    await until("the read's end", async () => (await watched(bar)).statuses.includes("Done"), READ_LIMIT_MS);

    await pressButton(page, "Continue");
    await untilStep(page, "done");
    await pressButton(page, "Start reading");
    await until("the tour closed", () => tourPages().length === 0);
    const settings = program.settings();
    assert.equal(settings.onboarded, true);
    assert.equal(settings.elevenVoiceId, "JBFqnCBsd6RMkjVDRZzb", "George kept");
});

test("once the tour is done, no start opens a window: not the user's, not the login item's", async () => {
    const { program } = product;
    for (const args of [[], ["--minimized"]]) {
        await program.restart(args);
        await sleep(3000);
        assert.equal(tourPages().length, 0, `no tour at a start with ${JSON.stringify(args)}`);
        assert.deepEqual(visibleWindows(), [], `no window at a start with ${JSON.stringify(args)}`);
    }

    // The tour asked for again (the hub's "Show the welcome tour again" clears the flag) opens at
    // the next login start too.
    const file = path.join(program.configDir, "settings.json");
    fs.writeFileSync(file, JSON.stringify({ ...program.settings(), onboarded: false }, null, 2));
    await program.restart(["--minimized"]);
    await until("the tour at a login start", () => tourPages().length === 1);
});
