// The shared page in Chromium: view choice, error reports, selection reporting, the bridge's
// test transport and the audio start-up check.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { launchBrowser } from "../support/browser.mjs";
import { startServer } from "../support/server.mjs";

let server;
let browser;

before(async () => {
    server = await startServer();
    browser = await launchBrowser();
});

after(async () => {
    await browser?.close();
    await server?.close();
});

async function openView(query) {
    const page = await browser.newPage();
    await page.addInitScript(() => {
        window.neltaTestSetup = (host) => {
            host.handle("get_settings", () => ({ provider: "nelta" }));
            host.handle("fails", () => {
                throw "no such thing";
            });
        };
    });
    await page.goto(`${server.origin}/views/index.html${query}`);
    await page.waitForFunction(() => window.nelta !== undefined && window.neltaTestHost !== undefined);
    return page;
}

const calls = (page, command) => page.evaluate((c) => window.neltaTestHost.callsOf(c), command);

async function waitForCall(page, command, predicate = () => true) {
    for (let i = 0; i < 200; i++) {
        const found = (await calls(page, command)).filter(predicate);
        if (found.length > 0) return found;
        await new Promise((resolve) => setTimeout(resolve, 25));
    }
    assert.fail(`no ${command} call`);
}

describe("page", () => {
    test("the view comes from the address; no view means the bar", async () => {
        for (const [query, view] of [["", "bar"], ["?view=hub", "hub"], ["?view=settings", "hub"], ["?view=snip", "snip"], ["?view=nonsense", "bar"]]) {
            const page = await openView(query);
            assert.equal(await page.evaluate(() => document.documentElement.dataset.view), view, query);
            await page.close();
        }
    });

    test("uncaught errors and rejections are reported with the view, cut to size", async () => {
        const page = await openView("?view=hub");
        await page.evaluate(() => {
            setTimeout(() => {
                throw new Error(`boom ${"x".repeat(600)}`);
            });
            Promise.reject(new Error("went wrong"));
            Promise.reject("plain reason");
        });
        const thrown = await waitForCall(page, "report_error", (a) => a.kind === "js:hub" && a.message.includes("boom"));
        assert.equal(thrown[0].message.length, 500);
        assert.ok(thrown[0].message.startsWith("boom xxx"), thrown[0].message.slice(0, 40));
        assert.ok(thrown[0].stack.length > 0 && thrown[0].stack.length <= 4000);
        const rejected = await waitForCall(page, "report_error", (a) => a.kind === "promise:hub");
        assert.deepEqual(rejected.map((a) => a.message), ["went wrong", "plain reason"]);
        assert.equal(rejected[1].stack, "");
        await page.close();
    });

    test("views but the bar report their selection after a quiet moment", async () => {
        for (const view of ["hub", "bar"]) {
            const page = await openView(`?view=${view}`);
            // The hub puts the keyboard in its sign-in form once it has started, which moves the
            // selection: select only after that.
            if (view === "hub") await page.waitForFunction(() => document.getElementById("view").dataset.mode === "signin");
            await page.evaluate(() => {
                const p = document.createElement("p");
                p.textContent = "Alpha beta gamma";
                document.body.append(p);
                const select = (from, to) => {
                    const range = document.createRange();
                    range.setStart(p.firstChild, from);
                    range.setEnd(p.firstChild, to);
                    getSelection().removeAllRanges();
                    getSelection().addRange(range);
                };
                select(0, 5);
                setTimeout(() => select(6, 16), 20);
            });
            await new Promise((resolve) => setTimeout(resolve, 400));
            const reported = (await calls(page, "set_own_selection")).map((a) => a.text);
            assert.deepEqual(reported, view === "bar" ? [] : ["beta gamma"], view);
            await page.close();
        }
    });

    test("the bridge: commands, failures as text, events and the diagnostics handle", async () => {
        const page = await openView("?view=hub");
        const result = await page.evaluate(async () => {
            const bridge = await import("/views/js/bridge.js");
            const seen = [];
            const unlisten = bridge.listen("nelta:settings", (payload) => seen.push(payload));
            window.neltaTestHost.emit("nelta:settings", { rate: 1.2 });
            unlisten();
            window.neltaTestHost.emit("nelta:settings", { rate: 9 });
            await bridge.emit("nelta:read-started", null);
            const failure = await window.nelta.invoke("fails").catch((error) => error);
            const unknown = await bridge.invoke("no_such_command").catch((error) => error);
            return {
                settings: await window.nelta.invoke("get_settings"),
                failure,
                unknown,
                seen,
                emitted: window.neltaTestHost.emitted,
                config: await bridge.shell.config(),
                transport: bridge.transportName,
            };
        });
        assert.deepEqual(result.settings, { provider: "nelta" });
        assert.equal(result.failure, "no such thing");
        assert.equal(result.unknown, "unknown command: no_such_command");
        assert.deepEqual(result.seen, [{ rate: 1.2 }]);
        assert.deepEqual(result.emitted, [{ event: "nelta:read-started", payload: null }]);
        assert.deepEqual(Object.keys(result.config), ["elevenLabsSocket"]);
        assert.equal(result.transport, "test");
        await page.close();
    });

    test("the audio start-up check logs what it found", async () => {
        const page = await openView("?view=bar");
        const lines = await page.evaluate(async () => {
            const { audioCheck } = await import("/views/js/audio.js");
            const log = [];
            await audioCheck((line) => log.push(line));
            return log;
        });
        assert.equal(lines[0], "audio context running, streamed first chunk available");
        assert.match(lines[1], /^audio selftest (advancing|STALLED) t=\d+\.\d\d ctx=running readyState=\d err=0$/);
        await page.close();
    });
});
