// The hub's Settings tab, for real: a new read chord recorded with the keyboard and saved (the
// new chord reads, the old one no longer does, also after a recording cut short by closing the
// window), a new speed heard in the next read, the name and
// the e-mail address changed with the code the local service "mailed", and a throwaway account
// deleted, after which the service refuses its sign-in.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { Product, SERVICE_PORT, TextApp, chord, movePointer, resetWatch, sleep, until, watched, x } from "./desktop.mjs";

const READ_LIMIT_MS = 60000;
const ANON_KEY = process.env.NELTA_TEST_ANON_KEY;

let product;

before(async () => {
    product = await Product.start({ settings: { autoHide: false } });
});

after(async () => {
    await product?.stop();
});

async function openSettings() {
    const { bar, program } = product;
    await bar.evaluate(() => window.nelta.invoke("open_hub", { tab: "settings" }));
    const hub = await program.page("hub");
    await until("the Settings tab", () => hub.evaluate(() => Boolean(document.querySelector(".settings-footer"))).catch(() => false));
    return hub;
}

// A click as the user makes it: the control scrolled into view first (the web engine's own
// scrolling does not reach below the fold here).
async function press(page, selector) {
    await page.evaluate((s) => document.querySelector(s).scrollIntoView({ block: "center" }), selector);
    await page.click(selector, { force: true });
}

// Replaces a field's text by typing, as the user would.
async function typeInto(page, selector, text) {
    await press(page, selector);
    await page.keyboard.press("Control+A");
    await page.keyboard.type(text);
}

const hubGone = () => !product.program.browser.contexts().flatMap((c) => c.pages()).some((p) => p.url().includes("view=hub"));

async function closeHub() {
    const id = x("xdotool", "search", "--onlyvisible", "--name", "^Nelta$")
        .split("\n")
        .find((w) => x("xwininfo", "-id", w).includes("Width: 1180"));
    x("xdotool", "windowactivate", "--sync", id);
    x("xdotool", "key", "alt+F4");
    await until("the hub closed", hubGone);
}

test("a new read chord recorded and saved reads; the old one no longer does; the new speed plays", async () => {
    const { bar, program } = product;
    const hub = await openSettings();
    await press(hub, "#hotkey-read");
    await until("recording", () => hub.evaluate(() => document.querySelector("#hotkey-read").textContent === "Press your hotkey"));
    await chord("Control_L", "Shift_L");
    await until("the chord recorded", () => hub.evaluate(() => document.querySelector("#hotkey-read").textContent === "Ctrl+Shift"));
    await hub.evaluate(() => {
        const rate = document.querySelector("#rate");
        rate.value = "1.5";
        rate.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await press(hub, ".settings-footer .button.primary");
    await until("saved and closed", hubGone);
    const settings = await bar.evaluate(() => window.nelta.invoke("get_settings"));
    assert.equal(settings.hotkey, "Ctrl+Shift");
    assert.equal(settings.rate, 1.5);

    await product.withTextApp(["--select", "0", String(TextApp.FIRST.length)], async () => {
        movePointer(900, 400);
        await resetWatch(bar);
        const logStart = program.log().length;
        await chord("Control_L", "Alt_L");
        await sleep(2500);
        assert.deepEqual((await watched(bar)).reads, [], "the old chord reads nothing");
        assert.ok(!program.linesSince(logStart).some((l) => l.includes("timing: show_bar")));

        await chord("Control_L", "Shift_L");
        await until("the read", async () => (await watched(bar)).reads.length === 1, READ_LIMIT_MS);
        await until("audio playing", () => bar.evaluate(() => [...window.e2e.audios].some((a) => !a.paused)), READ_LIMIT_MS);
        const rates = await bar.evaluate(() => [...window.e2e.audios].filter((a) => !a.paused).map((a) => a.playbackRate));
        assert.ok(rates.length > 0 && rates.every((r) => r === 1.5), `played at ${rates}`);
        await until("the read's end", async () => (await watched(bar)).statuses.includes("Done"), READ_LIMIT_MS);
    });
});

test("closing the window in the middle of recording leaves the read chord working", async () => {
    const { bar } = product;
    const hub = await openSettings();
    await press(hub, "#hotkey-read");
    await until("recording", () => hub.evaluate(() => document.querySelector("#hotkey-read").textContent === "Press your hotkey"));
    await closeHub();
    await product.withTextApp(["--select", "0", String(TextApp.FIRST.length)], async () => {
        movePointer(900, 400);
        await resetWatch(bar);
        await chord("Control_L", "Shift_L");
        await until("the read", async () => (await watched(bar)).reads.length === 1, READ_LIMIT_MS);
        await until("the read's end", async () => (await watched(bar)).statuses.includes("Done"), READ_LIMIT_MS);
    });
});

test("the name and the e-mail address change, and stay changed when the hub opens again", async () => {
    const { service } = product;
    const moved = "moved@example.com";
    let hub = await openSettings();
    await until("the details", () => hub.$("#account-name"));
    await typeInto(hub, "#account-name", "Reader One");
    await press(hub, ".account-details .inline button");
    await until("the name saved", () => hub.evaluate(() => document.querySelector(".row-note").textContent === "Saved"));

    await press(hub, ".account-row .row-value + .link");
    await typeInto(hub, "#account-new-email", moved);
    await hub.click('button:text-is("Send code")', { force: true });
    await until("the code step", () => hub.$("#account-email-code"));
    const code = await until("the code in the outbox", () => service.latestCode(moved));
    await typeInto(hub, "#account-email-code", code);
    await hub.click('button:text-is("Confirm new email")', { force: true });
    await until("the new address in the panel", () => hub.evaluate((m) => document.querySelector(".account-line strong")?.textContent === m, moved));
    await closeHub();

    hub = await openSettings();
    await until("the details", () => hub.$("#account-name"));
    assert.equal(await hub.inputValue("#account-name"), "Reader One");
    assert.equal(await hub.evaluate(() => document.querySelector(".account-row .row-value").textContent), moved);
    assert.equal((await hub.evaluate(() => window.nelta.invoke("auth_status"))).email, moved);
    await closeHub();
});

test("deleting the account lands on the sign-in card and the service refuses its sign-in", async () => {
    const { service } = product;
    const status = await product.bar.evaluate(() => window.nelta.invoke("auth_status"));
    // A sign-in of this account that the program never saw: it must stop working too.
    const token = service.admin("refresh-token", status.email);
    const hub = await openSettings();
    await press(hub, ".danger-link");
    await typeInto(hub, "#account-confirm", status.email);
    await hub.click('button:text-is("Delete my account")', { force: true });
    await until("the sign-in card", () => hub.evaluate(() => document.getElementById("view").dataset.mode === "signin"));

    assert.ok(ANON_KEY, "NELTA_TEST_ANON_KEY names the service's public key");
    const answer = await fetch(`http://127.0.0.1:${SERVICE_PORT}/auth/v1/token?grant_type=refresh_token`, {
        method: "POST",
        headers: { apikey: ANON_KEY, "content-type": "application/json" },
        body: JSON.stringify({ refresh_token: token }),
    });
    assert.ok(answer.status >= 400 && answer.status < 500, `refused with ${answer.status}`);
    assert.equal((await product.bar.evaluate(() => window.nelta.invoke("auth_status"))).signedIn, false);
});
