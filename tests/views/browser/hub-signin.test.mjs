// The hub's window states and its sign-in card in Chromium with the test transport: loading,
// signed out, signed in, the three form steps with their busy texts and every failure text, the
// browser sign-in, keyboard use and the accessibility check of each state.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { browserSuite } from "../support/browser.mjs";
import {
    SIGNED_IN,
    assertAccessible,
    calls,
    emitTo,
    focused,
    openHub,
    summaryWith,
    text,
    texts,
    waitFor,
} from "../support/hub.mjs";

const suite = browserSuite();

const mode = (page) => page.evaluate(() => document.getElementById("view").dataset.mode);
const step = (page) => page.evaluate(() => document.querySelector(".signin-form").dataset.step);
const submit = (page) =>
    page.evaluate(() => {
        const b = document.querySelector(".signin-form button[type=submit]");
        return { label: b.textContent, disabled: b.disabled };
    });
const formError = (page) => text(page, ".signin-form .form-error");

async function signedOut(setup = null) {
    return openHub(suite.browser, suite.server, { setup });
}

describe("window states", () => {
    test("Loading… until the status is known, then the card; auth events switch without a reload", async () => {
        const card = await openHub(suite.browser, suite.server, { setup: () => (window.hubHost.hold.auth_status = true), settled: false });
        assert.equal(await text(card, "#view"), "Loading…");
        await card.evaluate(() => window.hubHost.settle("auth_status"));
        await waitFor(card, () => document.getElementById("view").dataset.mode === "signin", null, "the card");
        assert.equal(await mode(card), "signin");
        assert.equal(await text(card, ".signin-card h1"), "Sign in to Nelta");
        assert.equal(
            await text(card, ".signin-card .card-text"),
            "Your reading stats, history and weekly words live with your account. Use Google in your browser, an emailed code, or a password if you set one.",
        );
        assert.deepEqual(await texts(card, ".signin-card > button, .signin-card > .divider"), ["Continue with Google", "or"]);
        assert.equal(await card.$(".tabs"), null, "no tabs while signed out");
        assert.equal(await step(card), "email");
        await assertAccessible(card, "sign-in card, address step");

        await card.evaluate(() => (window.samePage = true));
        await card.evaluate((summary) => (window.hubHost.summary = summary), summaryWith());
        await emitTo(card, "nelta:auth", SIGNED_IN);
        await waitFor(card, () => document.getElementById("view").dataset.mode === "tabs", null, "the tabs");
        assert.deepEqual(await texts(card, "[role=tab]"), ["Home", "Settings"]);
        assert.equal(await text(card, ".wordmark"), "Nelta");
        assert.ok(await card.evaluate(() => window.samePage), "switched without reloading the window");

        await emitTo(card, "nelta:auth", { ...SIGNED_IN, signedIn: false, email: null });
        await waitFor(card, () => document.getElementById("view").dataset.mode === "signin", null, "the card again");
        await card.close();
    });

    test("a failing status reads as signed out", async () => {
        const page = await signedOut(() => (window.hubHost.fail.auth_status = "boom"));
        assert.equal(await mode(page), "signin");
        await page.close();
    });
});

describe("sign-in form", () => {
    test("address step: needs an @, shows Sending… while busy, then the code step with the address", async () => {
        const page = await signedOut(() => (window.hubHost.hold.auth_send_code = true));
        assert.deepEqual(await submit(page), { label: "Email me a code", disabled: true });
        assert.deepEqual(await focused(page).then((f) => f.tag), "input", "the address field has the keyboard");

        await page.keyboard.type("  Reader@Example.com ");
        assert.deepEqual(await submit(page), { label: "Email me a code", disabled: false });
        await page.keyboard.press("Enter");
        await waitFor(page, () => document.querySelector(".signin-form button[type=submit]").textContent === "Sending…", null, "busy");
        assert.deepEqual(await submit(page), { label: "Sending…", disabled: true });
        // The program normalises the address; the form sends it trimmed.
        assert.deepEqual(await calls(page, "auth_send_code"), [{ email: "Reader@Example.com" }]);

        await page.evaluate(() => window.hubHost.settle("auth_send_code"));
        await waitFor(page, () => document.querySelector(".signin-form").dataset.step === "code", null, "the code step");
        assert.equal(await text(page, ".code-sent"), "We sent a 6-digit code to Reader@Example.com. It expires in 10 minutes.");
        assert.equal(await page.getAttribute(".signin-form input[name=code]", "placeholder"), "123456");
        assert.equal((await focused(page)).tag, "input");
        await assertAccessible(page, "sign-in card, code step");
        await page.close();
    });

    test("code step: digits only, at most six, Checking…; failures stay under the form", async () => {
        const page = await signedOut();
        await page.fill(".signin-form input[name=email]", "reader@example.com");
        await page.click(".signin-form button[type=submit]");
        await waitFor(page, () => document.querySelector(".signin-form").dataset.step === "code", null, "the code step");

        await page.type(".signin-form input[name=code]", "12a3-4 5");
        assert.equal(await page.inputValue(".signin-form input[name=code]"), "12345");
        assert.deepEqual(await submit(page), { label: "Sign in", disabled: true });
        await page.type(".signin-form input[name=code]", "678");
        assert.equal(await page.inputValue(".signin-form input[name=code]"), "123456");

        await page.evaluate(() => {
            window.hubHost.hold.auth_verify = true;
            window.hubHost.fail.auth_verify = "That code isn't right or has expired. Request a new one.";
        });
        await page.keyboard.press("Enter");
        await waitFor(page, () => document.querySelector(".signin-form button[type=submit]").textContent === "Checking…", null, "busy");
        await page.evaluate(() => window.hubHost.settle("auth_verify"));
        await waitFor(page, () => document.querySelector(".signin-form .form-error").textContent !== "", null, "the failure");
        assert.equal(await formError(page), "That code isn't right or has expired. Request a new one.");
        assert.deepEqual(await submit(page), { label: "Sign in", disabled: false });
        assert.deepEqual(await calls(page, "auth_verify"), [{ email: "reader@example.com", code: "123456" }]);
        assert.equal(await mode(page), "signin", "a failure changes nothing else");

        await page.click("text=Use a different email");
        assert.equal(await step(page), "email");
        assert.equal(await page.inputValue(".signin-form input[name=email]"), "reader@example.com");
        assert.equal(await formError(page), "", "the old failure goes with its step");
        await page.close();
    });

    test("every failure text of the three commands is shown as it stands", async () => {
        const cases = [
            ["auth_send_code", "email", "That email doesn't look right."],
            ["auth_send_code", "email", "Couldn't reach the sign-in service: Connection refused"],
            ["auth_send_code", "email", "Too many attempts. Wait a minute and try again."],
            ["auth_password", "password", "Enter your email and password."],
            ["auth_password", "password", "Wrong email or password. You can always sign in with an emailed code instead."],
            ["auth_password", "password", "Couldn't reach the sign-in service: Timeout was reached"],
            ["auth_verify", "code", "Couldn't reach the sign-in service: Connection refused"],
            ["auth_verify", "code", "token response: missing refresh_token"],
        ];
        const page = await signedOut();
        for (const [command, stepName, failure] of cases) {
            await page.evaluate(([c, f]) => (window.hubHost.fail = { [c]: f }), [command, failure]);
            if ((await step(page)) !== "email") await page.click(".signin-form .link");
            if (stepName === "password") {
                await page.click("text=Have a password? Sign in with it");
                await page.fill(".signin-form input[name=email]", "reader@example.com");
                await page.fill(".signin-form input[name=password]", " secret ");
            } else {
                await page.fill(".signin-form input[name=email]", "reader@example.com");
            }
            if (stepName === "code") {
                await page.evaluate(() => (window.hubHost.fail = {}));
                await page.click(".signin-form button[type=submit]");
                await waitFor(page, () => document.querySelector(".signin-form").dataset.step === "code", null, "code step");
                await page.evaluate(([c, f]) => (window.hubHost.fail = { [c]: f }), [command, failure]);
                await page.fill(".signin-form input[name=code]", "654321");
            }
            await page.click(".signin-form button[type=submit]");
            await waitFor(page, (f) => document.querySelector(".signin-form .form-error").textContent === f, failure, failure);
            assert.equal(await step(page), stepName, `${command} stays on its step after "${failure}"`);
            assert.equal(await page.getAttribute(".signin-form .form-error", "role"), "alert");
        }
        // The password goes as typed, spaces and all.
        assert.deepEqual((await calls(page, "auth_password")).at(-1), { email: "reader@example.com", password: " secret " });
        await page.close();
    });

    test("password step: both fields needed, Signing in…, and back to the code", async () => {
        const page = await signedOut(() => (window.hubHost.hold.auth_password = true));
        await page.click("text=Have a password? Sign in with it");
        assert.equal(await step(page), "password");
        assert.deepEqual(await texts(page, ".signin-form label"), ["Email", "Password"]);
        await page.fill(".signin-form input[name=email]", "reader@example.com");
        assert.deepEqual(await submit(page), { label: "Sign in", disabled: true });
        await page.fill(".signin-form input[name=password]", "pw");
        assert.deepEqual(await submit(page), { label: "Sign in", disabled: false });
        await page.fill(".signin-form input[name=email]", "reader");
        assert.equal((await submit(page)).disabled, true, "an address without @");
        await page.fill(".signin-form input[name=email]", "reader@example.com");
        await assertAccessible(page, "sign-in card, password step");

        await page.click(".signin-form button[type=submit]");
        await waitFor(page, () => document.querySelector(".signin-form button[type=submit]").textContent === "Signing in…", null, "busy");
        assert.equal(await page.isDisabled("text=Email me a code instead"), true, "no switching while busy");
        // The program's event, not the answer, switches the view.
        await page.evaluate((s) => {
            window.hubHost.summary = s;
            window.hubHost.status = { ...window.hubHost.status, signedIn: true, email: "reader@example.com" };
            window.neltaTestHost.emit("nelta:auth", window.hubHost.status);
        }, summaryWith());
        await waitFor(page, () => document.getElementById("view").dataset.mode === "tabs", null, "the tabs");
        await page.evaluate(() => window.hubHost.settle("auth_password"));
        await page.close();

        const back = await signedOut();
        await back.click("text=Have a password? Sign in with it");
        await back.click("text=Email me a code instead");
        assert.equal(await step(back), "email");
        await back.close();
    });

    test("the whole form works from the keyboard alone, with a visible ring", async () => {
        const page = await signedOut();
        // From the address field back to the Google button and forward through the form.
        await page.keyboard.press("Shift+Tab");
        assert.deepEqual(await focused(page), { text: "Continue with Google", tag: "button", ring: true });
        await page.keyboard.press("Tab");
        await page.keyboard.type("reader@example.com");
        await page.keyboard.press("Tab");
        assert.deepEqual(await focused(page), { text: "Email me a code", tag: "button", ring: true });
        await page.keyboard.press("Tab");
        assert.deepEqual(await focused(page), { text: "Have a password? Sign in with it", tag: "button", ring: true });
        await page.keyboard.press("Enter");
        assert.equal(await step(page), "password");
        assert.equal((await focused(page)).tag, "input", "the new step's first field has the keyboard");
        await page.keyboard.press("Tab");
        await page.keyboard.type("pw");
        await page.keyboard.press("Enter");
        await waitFor(page, () => window.neltaTestHost.callsOf("auth_password").length === 1, null, "the password sign-in");
        assert.deepEqual(await calls(page, "auth_password"), [{ email: "reader@example.com", password: "pw" }]);
        await page.close();
    });

    test("Google: the browser is asked; its failures and the callback's land under the form", async () => {
        const page = await signedOut(() => (window.hubHost.fail.auth_google = "could not start the default handler (xdg-open)"));
        await page.click("text=Continue with Google");
        await waitFor(page, () => document.querySelector(".signin-form .form-error").textContent !== "", null, "the failure");
        assert.equal(await formError(page), "could not start the default handler (xdg-open)");
        assert.equal((await calls(page, "auth_google")).length, 1);

        await page.evaluate(() => (window.hubHost.fail = {}));
        await page.click("text=Continue with Google");
        await waitFor(page, () => document.querySelector(".signin-form .form-error").textContent === "", null, "cleared");
        assert.equal(await text(page, ".card-note"), "Finish signing in in your browser. Nelta takes you back here.");
        await emitTo(page, "nelta:auth-error", "Sign-in started in another session. Try again.");
        assert.equal(await formError(page), "Sign-in started in another session. Try again.");
        await page.close();
    });
});
