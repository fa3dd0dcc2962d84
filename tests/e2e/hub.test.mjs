// A new user's way through the hub, for real: the program starts signed out, the tray opens the
// hub, the user signs in with the code the local service "mailed", reads with the chord, finds
// the read on Home, reads it again, deletes it and signs out; then signs in again in the browser
// (the service's consent page) and comes back through the deep link.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

import { Product, SERVICE_PORT, TextApp, chord, movePointer, resetWatch, until, watched } from "./desktop.mjs";

const READ_LIMIT_MS = 60000;

let product;
let opener;

// An opener standing in for the desktop's: it records each address the program asks to open.
function recordingOpener() {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), "nelta-e2e-opener-"));
    const log = path.join(dir, "opened");
    const script = path.join(dir, "xdg-open");
    fs.writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`, { mode: 0o755 });
    return {
        dir,
        opened: () => (fs.existsSync(log) ? fs.readFileSync(log, "utf8").split("\n").filter(Boolean) : []),
        remove: () => fs.rmSync(dir, { recursive: true, force: true }),
    };
}

before(async () => {
    opener = recordingOpener();
    product = await Product.start({
        trayHost: true,
        signedIn: false,
        settings: { autoHide: false },
        env: { PATH: `${opener.dir}:${process.env.PATH}` },
    });
});

after(async () => {
    await product?.stop();
    opener?.remove();
});

const mode = (hub) => hub.evaluate(() => document.getElementById("view").dataset.mode);
const untilMode = (hub, wanted) => until(`the hub showing ${wanted}`, async () => (await mode(hub).catch(() => null)) === wanted);
const historyRows = (hub) =>
    hub.evaluate(() => [...document.querySelectorAll(".history-item")].map((row) => row.querySelector(".history-preview").textContent));

async function trayClick(label) {
    const answer = await product.tray.ask(`click ${label}`);
    assert.ok(!answer.error, answer.error);
}

async function readToTheEnd(start) {
    const { bar } = product;
    await resetWatch(bar);
    await start();
    await until("the read's end", async () => (await watched(bar)).statuses.includes("Done"), READ_LIMIT_MS);
}

test("signed out, the tray opens the hub; the e-mailed code signs in; the read shows on Home; sign-out brings the card back", async () => {
    const { tray, program, service } = product;
    await until("the tray icon registered", () => tray.items().length > 0, 15000);
    const answer = await tray.ask("activate");
    assert.ok(!answer.error, answer.error);
    const hub = await program.page("hub");
    await untilMode(hub, "signin");
    assert.equal(await hub.textContent(".signin-card h1"), "Sign in to Nelta");

    // The user's own typing: the address with stray capitals, then the code from the outbox.
    await hub.click(".signin-form input[name=email]", { force: true });
    await hub.keyboard.type("Reader@Example.com");
    await hub.keyboard.press("Enter");
    await until("the code step", () => hub.evaluate(() => document.querySelector(".signin-form")?.dataset.step === "code"));
    const code = await until("the code in the outbox", () => service.latestCode(service.email));
    assert.match(code, /^\d{6}$/);
    await hub.click(".signin-form input[name=code]", { force: true });
    await hub.keyboard.type(code);
    await hub.keyboard.press("Enter");
    await untilMode(hub, "tabs");
    await until("Home loaded", () => hub.$(".home-body .tiles"));
    assert.equal(await hub.textContent(".note strong"), "Nothing read yet.");
    assert.equal(await hub.textContent(".history .muted"), "Your reads appear here. Stored only on this computer.");

    await product.withTextApp(["--select", "0", String(TextApp.FIRST.length)], async () => {
        movePointer(900, 400);
        await readToTheEnd(() => chord("Control_L", "Alt_L"));
    });
    await until("the read in the log under the account", () =>
        program.reads().some((r) => r.account === service.email && r.completed === 1),
    );

    // The tray's Home reaches the open hub, which reloads its figures.
    await trayClick("Home");
    await until("the read on Home", async () => (await historyRows(hub)).length === 1);
    assert.deepEqual(await historyRows(hub), [TextApp.FIRST]);
    assert.equal(await hub.evaluate(() => document.querySelector(".tile-time .tile-line").textContent), "1 read");
    assert.equal(await hub.evaluate(() => document.querySelector(".tile-words .tile-value").textContent), "10");
    assert.match(await hub.textContent(".history-line"), /^just now · Text App · 10 words · <1 min$/);
    assert.deepEqual(await hub.evaluate(() => [...document.querySelectorAll(".app-name")].map((n) => n.textContent)), ["Text App"]);

    // Read again: the bar reads the kept text under its application's name.
    await readToTheEnd(() => hub.click(".history-item .read-again", { force: true }));
    const { reads } = await watched(product.bar);
    assert.deepEqual(reads, [{ text: TextApp.FIRST, source: "Text App" }]);
    await until("the second read logged", () => program.reads().length === 2);

    await trayClick("Home");
    await until("both reads on Home", async () => (await historyRows(hub)).length === 2);
    await hub.click(".history-item .delete", { force: true });
    await until("one row left", async () => (await historyRows(hub)).length === 1);
    assert.equal(program.reads().length, 1);

    // Settings… reaches the same window on its other tab; signing out there shows the card.
    await trayClick("Settings\u2026");
    await until("the Settings tab", () => hub.evaluate(() => document.getElementById("view").dataset.tab === "settings"));
    await hub.click("text=Sign out", { force: true });
    await untilMode(hub, "signin");
    const status = await hub.evaluate(() => window.nelta.invoke("auth_status"));
    assert.equal(status.signedIn, false);
});

function unescapeHtml(text) {
    return text.replace(/&quot;/g, '"').replace(/&#39;/g, "'").replace(/&lt;/g, "<").replace(/&gt;/g, ">").replace(/&amp;/g, "&");
}

// The fields a consent page's form would post, as a browser would send them.
function formFields(html) {
    const fields = {};
    for (const match of html.matchAll(/<input type="hidden" name="([^"]+)" value="([^"]*)">/g)) {
        fields[match[1]] = unescapeHtml(match[2]);
    }
    return fields;
}

async function postForm(url, fields) {
    return fetch(url, {
        method: "POST",
        redirect: "manual",
        headers: { "content-type": "application/x-www-form-urlencoded" },
        body: new URLSearchParams(fields).toString(),
    });
}

test("Continue with Google: the consent page in the browser, then the deep link back signs the hub in", async () => {
    const { program, service } = product;
    const hub = await program.page("hub");
    await untilMode(hub, "signin");
    const logStart = program.log().length;

    await hub.click("text=Continue with Google", { force: true });
    const address = await until("the browser asked to open the consent page", () => opener.opened().find((a) => a.includes("/auth/v1/authorize")));
    const authorize = new URL(address);
    assert.equal(authorize.origin, `http://127.0.0.1:${SERVICE_PORT}`);
    assert.equal(authorize.searchParams.get("provider"), "google");
    assert.equal(authorize.searchParams.get("code_challenge_method"), "s256");
    assert.match(authorize.searchParams.get("code_challenge"), /^[A-Za-z0-9_-]{43}$/);
    assert.ok(program.linesSince(logStart).some((l) => l.endsWith("browser sign-in started")));

    // The user goes through the service's pages as a browser would.
    const page = await fetch(address);
    assert.equal(page.status, 200);
    const emailStep = formFields(await page.text());
    const codePage = await postForm(authorize.origin + authorize.pathname, { ...emailStep, email: service.email, action: "continue" });
    assert.equal(codePage.status, 200);
    const codeStep = formFields(await codePage.text());
    const code = await until("the code in the outbox", () => service.latestCode(service.email));
    const back = await postForm(authorize.origin + authorize.pathname, { ...codeStep, code, action: "continue" });
    assert.equal(back.status, 303);
    const landing = await fetch(back.headers.get("location"));
    const link = unescapeHtml(/href="(nelta:\/\/auth\?[^"]+)"/.exec(await landing.text())[1]);
    assert.match(link, /^nelta:\/\/auth\?code=/);

    // The desktop opens the link with a second start of the program, which hands it over.
    assert.equal(await program.launch([link]), 0);
    await untilMode(hub, "tabs");
    await until("the sign-in logged", () => program.log().includes("browser sign-in completed"));
    const status = await hub.evaluate(() => window.nelta.invoke("auth_status"));
    assert.equal(status.signedIn, true);
    assert.equal(status.email, service.email);
    // Still the one hub window.
    const hubs = program.browser.contexts().flatMap((c) => c.pages()).filter((p) => new URL(p.url()).searchParams.get("view") === "hub");
    assert.equal(hubs.length, 1);
});
