// The first run, for real, on a fresh home: the tour opens at the first start, the user signs in
// with the code from the service's outbox, keeps the hotkeys, hears a voice sample on the sound
// server, reads the tour's own paragraph with the chord, and finishes; the next start opens no
// tour, and a start by the login item ("--minimized") never opens it.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { Product, chord, resetWatch, sleep, until, watched } from "./desktop.mjs";

const READ_LIMIT_MS = 60000;

let product;

before(async () => {
    product = await Product.start({ signedIn: false, settings: { onboarded: false, autoHide: false } });
});

after(async () => {
    await product?.stop();
});

const step = (page) => page.evaluate(() => document.getElementById("view").dataset.step).catch(() => null);
const untilStep = (page, name) => until(`the ${name} step`, async () => (await step(page)) === name);
const pressButton = (page, label) => page.click(`button:text-is("${label}")`, { force: true });
const tourPages = () => product.program.browser.contexts().flatMap((c) => c.pages()).filter((p) => p.url().includes("view=onboarding"));

test("the first start opens the tour, and it goes from sign-in to a first read to done", async () => {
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

test("the next start opens no tour; a login-item start never does, even before the tour is done", async () => {
    const { program } = product;
    await program.restart([]);
    await sleep(3000);
    assert.equal(tourPages().length, 0, "finished: no tour");

    const file = path.join(program.configDir, "settings.json");
    fs.writeFileSync(file, JSON.stringify({ ...program.settings(), onboarded: false }, null, 2));
    await program.restart(["--minimized"]);
    await sleep(3000);
    assert.equal(tourPages().length, 0, "the login item starts quietly");

    await program.restart([]);
    await until("the tour at a start the user makes", () => tourPages().length === 1);
});
