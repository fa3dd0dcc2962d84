// The bar in Chromium when a read fails: error cards, their buttons and reports, and the system
// voice standing in for one read.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { barFixtures, calls, emitTo, openBar, status, until, watchWords } from "../support/bar.mjs";
import { launchBrowser } from "../support/browser.mjs";
import { assertAccessible } from "../support/hub.mjs";
import { startServer } from "../support/server.mjs";

const TEXT = "The quick brown fox jumps over the lazy dog.";

let fixtures;
let server;
let browser;

before(async () => {
    fixtures = barFixtures([TEXT]);
    server = await startServer({ fixtures: fixtures.dir });
    browser = await launchBrowser();
});

after(async () => {
    await browser?.close();
    await server?.close();
    fixtures?.remove();
});

const buttons = (page) => page.$$eval("#bar .error-card button", (nodes) => nodes.map((n) => n.textContent));

describe("bar: error cards", () => {
    test("an error card per kind, with its buttons and its report", async () => {
        const page = await openBar(browser, server, { before: () => (window.barHost.settings.autoHide = false) });
        const cases = [
            ["limit: You've read 2,000 of 2,000 words.", "limit", "You've used this week's words", ["Upgrade to Pro", "Use system voice", "Try again"]],
            ["signin", "signin", "Sign in to use Nelta voices", ["Sign in", "Try again"]],
            ["ElevenLabs 401 Unauthorized: invalid key", "key", "ElevenLabs didn't accept your API key", ["Use system voice", "Open settings", "Try again"]],
            ["ElevenLabs 429 Too Many Requests: quota", "quota", "Your ElevenLabs quota is used up", ["Use system voice", "Try again"]],
            ["offline: error sending request", "offline", "Can't reach the voice service", ["Use system voice", "Try again"]],
            [
                "translate: Translation from English to German isn't available on this service. Use offline translation.",
                "translate",
                "Couldn't translate that",
                ["Read without translating", "Try again"],
            ],
            ["voice: The voice service sent no audio.", "other", "Couldn't read that", ["Open settings", "Try again"]],
        ];
        for (const [message, kind, title, labels] of cases) {
            await page.evaluate((m) => (window.barHost.failWith = m), message);
            await emitTo(page, "nelta:read", { text: TEXT, source: "Firefox" });
            await until(page, () => document.querySelector("#bar").dataset.phase === "error", null, `the ${kind} card`);
            assert.equal(await status(page), "Couldn't read");
            assert.equal(await page.textContent("#bar .card-title"), title, kind);
            assert.deepEqual(await buttons(page), labels, kind);
            assert.deepEqual((await calls(page, "report_error")).at(-1), { kind: `tts:nelta:${kind}`, message, stack: "" });
            assert.equal((await calls(page, "set_playing")).at(-1).playing, false);
        }
        // The panel still shows what was to be read.
        assert.equal(await page.isVisible("#bar .panel"), true);

        await page.click('#bar .error-card button:has-text("Open settings")');
        assert.equal((await calls(page, "open_settings")).length, 1);
        await page.evaluate(() => (window.barHost.failWith = "signin"));
        await emitTo(page, "nelta:read", { text: TEXT });
        await until(page, () => document.querySelector("#bar .error-card button"), null, "the sign-in card");
        await page.click('#bar .error-card button:has-text("Sign in")');
        assert.deepEqual(await calls(page, "open_hub"), [{ tab: "settings" }]);
        await page.close();
    });

    test("Read without translating reads the text once as it is; the next read translates again", async () => {
        const failure = "translate: Translation from English to German isn't available on this service.";
        const page = await openBar(browser, server, {
            before: (message) => {
                window.barHost.settings.autoHide = false;
                window.barHost.settings.translateTo = "de";
                window.barHost.failWith = message;
            },
            arg: failure,
        });
        await emitTo(page, "nelta:read", { text: TEXT, source: "Firefox" });
        await until(page, () => document.querySelector("#bar .error-card button"), null, "the translation card");
        assert.equal(await page.textContent("#bar .card-detail"), "Translation from English to German isn't available on this service.");
        await assertAccessible(page, "the translation card");
        const streamed = async () => (await calls(page, "nelta_tts_stream")).map((args) => args.translateTo);
        assert.deepEqual(await streamed(), ["de"]);

        await page.evaluate(() => (window.barHost.failWith = null));
        await page.click("text=Read without translating");
        await until(page, () => document.querySelector("#bar").dataset.phase === "idle", null, "the untranslated read's end");
        assert.deepEqual(await streamed(), ["de", null]);
        assert.equal(await page.textContent("#bar .panel"), TEXT);
        assert.equal(await status(page), "Done");

        await page.evaluate((m) => (window.barHost.failWith = m), failure);
        await emitTo(page, "nelta:read", { text: TEXT, source: "Firefox" });
        await until(page, () => document.querySelector("#bar").dataset.phase === "error", null, "the card again");
        assert.deepEqual(await streamed(), ["de", null, "de"]);
        await page.close();
    });

    test("Use system voice reads once with the system voice; Try again and the next read use the settings' engine", async () => {
        const page = await openBar(browser, server, {
            before: () => {
                window.barHost.settings.autoHide = false;
                window.barHost.failWith = "offline: error sending request";
            },
        });
        await emitTo(page, "nelta:read", { text: TEXT, source: "Firefox" });
        await until(page, () => document.querySelector("#bar .error-card button"), null, "the offline card");
        const streams = async () => (await calls(page, "nelta_tts_stream")).length;
        assert.equal(await streams(), 1);

        await watchWords(page);
        await page.click("text=Use system voice");
        await until(page, () => document.querySelector("#bar").dataset.phase === "idle", null, "the end");
        assert.deepEqual(await page.evaluate(() => window.nowWords), [0, 1, 2, 3, 4, 5, 6, 7, 8]);
        assert.deepEqual(await page.evaluate(() => window.barHost.spoken), [TEXT]);
        assert.equal(await streams(), 1);
        const record = (await calls(page, "stats_record")).at(-1).event;
        assert.deepEqual([record.provider, record.completed, record.sourceApp], ["webspeech", true, "Firefox"]);

        // The next read is the settings' engine again, and so is Try again.
        await emitTo(page, "nelta:read", { text: TEXT, source: "Firefox" });
        await until(page, () => document.querySelector("#bar").dataset.phase === "error", null, "the card again");
        assert.equal(await streams(), 2);
        await page.evaluate(() => (window.barHost.failWith = null));
        await page.click("text=Try again");
        await until(page, () => document.querySelector("#bar").dataset.phase === "idle", null, "the retried read");
        assert.equal(await streams(), 3);
        assert.equal(await page.evaluate(() => window.barHost.spoken.length), 1);
        assert.equal((await calls(page, "stats_record")).at(-1).event.provider, "nelta");
        await page.close();
    });
});
