// The welcome tour in Chromium with the test transport: every step in order with its texts, the
// account step's sign-in (and its failure), saving on the hotkey and voice steps (a refused
// hotkey keeps the user there), the sample rules, the try step's signal, finishing, keyboard use
// and the accessibility check of every step.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { browserSuite } from "../support/browser.mjs";
import { SIGNED_IN, SIGNED_OUT, assertAccessible, calls, emitTo, focused, openHub, text, texts, waitFor } from "../support/hub.mjs";

const suite = browserSuite();

async function tour(status = SIGNED_OUT, extra = null) {
    const page = await openHub(suite.browser, suite.server, {
        query: "?view=onboarding",
        settled: false,
        arg: { status, extra },
        setup: ({ status, extra }) => {
            Object.assign(window.hubHost, { status });
            if (extra) Object.assign(window.hubHost, extra);
        },
    });
    await waitFor(page, () => document.getElementById("view").dataset.step, null, "the tour");
    return page;
}

const step = (page) => page.evaluate(() => document.getElementById("view").dataset.step);
const untilStep = (page, name) => waitFor(page, (n) => document.getElementById("view").dataset.step === n, name, `the ${name} step`);
const press = (page, label) => page.click(`button:text-is("${label}")`);
const filled = (page) => page.evaluate(() => [...document.querySelectorAll(".progress-mark")].map((m) => m.classList.contains("filled")));

describe("welcome tour", () => {
    test("signed out: welcome, then sign-in moves on to the hotkeys; every step in order to done", async () => {
        const page = await tour();
        assert.equal(await text(page, "h1"), "Don't read it. Hear it.");
        assert.equal(await text(page, "h1 .highlight"), "Hear it.");
        assert.deepEqual(await filled(page), [true, false, false, false, false]);
        await assertAccessible(page, "welcome");
        await press(page, "Let's go");

        await untilStep(page, "account");
        assert.equal(await text(page, "h1"), "Create your free account");
        assert.deepEqual(await texts(page, ".tour > button, .tour > .divider"), ["Continue with Google in your browser", "or use an emailed code"]);
        await assertAccessible(page, "account");
        // A failed sign-in keeps the user here with the form's text.
        await page.evaluate(() => (window.hubHost.fail = { auth_send_code: "Too many attempts. Wait a minute and try again." }));
        await page.fill(".signin-form input[name=email]", "reader@example.com");
        await page.click(".signin-form button[type=submit]");
        await waitFor(page, () => document.querySelector(".signin-form .form-error").textContent !== "", null, "the failure");
        assert.equal(await step(page), "account");
        await emitTo(page, "nelta:auth", SIGNED_IN);
        await untilStep(page, "hotkey");

        assert.equal(await text(page, "h1"), "Pick your hotkeys");
        assert.deepEqual(await texts(page, ".choice-title"), ["Read the selection", "Snip and read"]);
        assert.deepEqual(await texts(page, ".hotkey-button"), ["Ctrl+Alt", "Ctrl+Alt+Shift"]);
        await assertAccessible(page, "hotkey");
        await press(page, "Back");
        assert.equal(await step(page), "hotkey", "a signed-in user never stays on the account step");
        await press(page, "Continue");

        await untilStep(page, "voice");
        assert.equal((await calls(page, "save_settings")).length, 1);
        assert.equal(await page.evaluate(() => document.querySelectorAll("input[name=voice]").length), 10);
        assert.equal(await text(page, "label.voice-choice"), "Sarah soft, American");
        await assertAccessible(page, "voice");
        await press(page, "Continue");

        await untilStep(page, "try");
        assert.equal(
            await text(page, ".try-paragraph"),
            "This is Nelta. Select these two sentences, press Ctrl+Alt, and listen. Each word lights up as it's spoken, and the same key pauses and resumes.",
        );
        assert.equal(await text(page, ".try-status"), "Nothing happening? Make sure the text is selected, then press the hotkey once.");
        assert.equal(await text(page, ".step-actions .primary"), "Skip for now");
        await assertAccessible(page, "try");
        await emitTo(page, "nelta:read-started");
        assert.equal(await text(page, ".try-status"), "That's it. That works in every app the same way.");
        assert.equal(await text(page, ".step-actions .primary"), "Continue");
        await press(page, "Continue");

        await untilStep(page, "done");
        assert.equal(await text(page, "h1"), "You're set");
        assert.match(await text(page, ".step-text"), /Press Ctrl\+Alt on any selected text\./);
        assert.deepEqual(await filled(page), [true, true, true, true, true]);
        await assertAccessible(page, "done");
        await press(page, "Start reading");
        await waitFor(page, () => window.neltaTestHost.callsOf("finish_onboarding").length === 1, null, "finished");
        assert.equal((await calls(page, "save_settings")).length, 3);
        await page.close();
    });

    test("the hotkey step recommends the core's default hotkey", async () => {
        const page = await tour(SIGNED_IN, { defaults: { hotkey: "Ctrl+Shift" } });
        await press(page, "Let's go");
        await untilStep(page, "hotkey");
        assert.equal(
            await text(page, ".tour > .step-text"),
            "Two keys, and that's the whole app. Ctrl+Shift is a good default because it never clashes with typing.",
        );
        await page.close();
    });

    test("a refused hotkey keeps the user on the step with the core's text", async () => {
        const refused = "the key combination is already taken by another program (BadAccess)";
        const page = await tour(SIGNED_IN, { fail: { save_settings: refused } });
        await press(page, "Let's go");
        await untilStep(page, "hotkey");
        await page.click("#hotkey-read");
        await page.keyboard.press("F8");
        await press(page, "Continue");
        await waitFor(page, () => document.querySelector(".form-error").textContent !== "", null, "the refusal");
        assert.equal(await text(page, ".form-error"), refused);
        assert.equal(await step(page), "hotkey");
        assert.equal((await calls(page, "save_settings"))[0].settings.hotkey, "F8");
        await page.close();
    });

    test("samples: Hear this voice saves and plays; choosing another voice while one plays plays it; not after it ended", async () => {
        const page = await tour(SIGNED_IN);
        await press(page, "Let's go");
        await untilStep(page, "hotkey");
        await press(page, "Continue");
        await untilStep(page, "voice");
        await press(page, "Hear this voice");
        await waitFor(page, () => window.neltaTestHost.callsOf("test_read").length === 1, null, "the sample");
        for (const name of ["Laura", "George", "Daniel"]) await page.click(`label:has-text("${name}")`);
        await waitFor(page, () => window.neltaTestHost.callsOf("test_read").length === 4, null, "three more samples");
        assert.deepEqual((await calls(page, "test_read")).map((c) => c.text), [
            "Hi, I'm Sarah. This is how I sound reading your emails, articles and documents.",
            "Hi, I'm Laura. This is how I sound reading your emails, articles and documents.",
            "Hi, I'm George. This is how I sound reading your emails, articles and documents.",
            "Hi, I'm Daniel. This is how I sound reading your emails, articles and documents.",
        ]);
        assert.equal((await calls(page, "save_settings")).at(-1).settings.provider, "nelta");
        await emitTo(page, "nelta:read-ended");
        await page.click('label:has-text("Lily")');
        await new Promise((resolve) => setTimeout(resolve, 200));
        assert.equal((await calls(page, "test_read")).length, 4, "no sample after the last one ended");

        // A failed sample is reported, not shown.
        await page.evaluate(() => (window.hubHost.fail = { test_read: "offline: Connection refused" }));
        await press(page, "Hear this voice");
        await waitFor(page, () => window.neltaTestHost.callsOf("report_error").some((c) => c.kind === "promise:onboarding"), null, "the report");
        assert.equal(await text(page, ".form-error"), "");
        await page.close();
    });

    test("the tour by keyboard alone, with a ring on each control", async () => {
        const page = await tour(SIGNED_IN);
        await page.keyboard.press("Tab");
        assert.deepEqual(await focused(page), { text: "Let's go", tag: "button", ring: true });
        await page.keyboard.press("Enter");
        await untilStep(page, "hotkey");
        for (const expected of ["Read the selection: Ctrl+Alt. Press to change", "Snip and read: Ctrl+Alt+Shift. Press to change", "Back", "Continue"]) {
            await page.keyboard.press("Tab");
            const now = await focused(page);
            assert.equal(now.text, expected);
            assert.ok(now.ring, expected);
        }
        await page.keyboard.press("Enter");
        await untilStep(page, "voice");
        await page.keyboard.press("Tab");
        await page.keyboard.press("ArrowDown");
        assert.equal(await page.evaluate(() => document.querySelector("input[name=voice]:checked").nextSibling.textContent), "Laura upbeat, American");
        await page.close();
    });
});
