// The bar's offline translator in Chromium. The glue runs with the engine's own translator
// wrapper (views/bergamot/translator.js) and a fake engine worker (pages/fake-translator-worker.js):
// pivoting through English, priming, the idle teardown on a clock the test moves, replaced
// requests, failures of the models and of the engine, and the piece player's offline step. One
// suite starts the real engine from the copied files and shows that it loads.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { planPieces } from "../../../views/js/text.js";
import { calls, openBar } from "../support/bar.mjs";
import { browserSuite } from "../support/browser.mjs";
import { makeFixtures } from "../support/fixtures.mjs";
import { repoRoot } from "../support/server.mjs";

const IDLE_MS = 10 * 60 * 1000;
const STOPPED = "The offline translator was stopped before it finished.";
const REPLACED = "A newer translation took the place of this one.";

const fixtures = makeFixtures({ first: "Good morning to you all.", second: "The weather is fine today." });
const suite = browserSuite({ fixtures: fixtures.dir });

before(() => {
    for (const file of ["translator.js", "translator-worker.js", "bergamot-translator-worker.js", "bergamot-translator-worker.wasm"]) {
        if (!fs.existsSync(path.join(repoRoot, "views/bergamot", file))) {
            throw new Error(`views/bergamot/${file} is missing: build the views_vendor target first`);
        }
    }
});
after(() => fixtures.remove());

async function openPage() {
    const page = await suite.browser.newPage();
    await page.goto(`${suite.server.origin}/test/offline-translator.html`);
    await page.waitForFunction(() => window.harnessReady === true);
    return page;
}

// Runs `fn(harness, arg)` in the page.
const inPage = (page, fn, arg) => page.evaluate(([source, a]) => new Function(`return (${source})`)()(window.harness, a), [fn.toString(), arg]);

describe("offline translator with a fake engine worker", () => {
    test("German to French primes deen and enfr once each and goes through English; English to French uses enfr alone", async () => {
        const page = await openPage();
        const result = await inPage(page, async (h) => {
            Object.assign(h.models, { deen: "downloaded", enfr: "downloaded" });
            const t = h.make();
            const first = await h.outcome(t.translate("Guten Morgen.", "fr", "de"));
            const second = await h.outcome(t.translate("Gute Nacht.", "fr", "de"));
            const direct = await h.outcome(t.translate("Good night.", "fr"));
            return { first, second, direct, status: h.calls("model_status"), files: h.calls("model_file"), workers: h.workers };
        });
        assert.deepEqual(result.first, { value: "[deen+enfr] Guten Morgen." });
        assert.deepEqual(result.second, { value: "[deen+enfr] Gute Nacht." });
        assert.deepEqual(result.direct, { value: "[enfr] Good night." });
        assert.deepEqual(result.status, [{ pair: "deen" }, { pair: "enfr" }]);

        // One worker, initialised with the translator's options; each model's files read once
        // through model_file and handed to the worker as they were.
        assert.equal(result.workers.length, 1);
        const [worker] = result.workers;
        assert.equal(worker.terminated, false);
        assert.deepEqual(worker.calls[0], { id: 1, name: "initialize", args: [{ pivotLanguage: "en", cacheSize: 2000 }] });
        assert.deepEqual(
            result.files.map((f) => `${f.pair}/${f.filename}`).sort(),
            ["deen", "enfr"].flatMap((p) => [`model.${p}.intgemm.alphas.bin`, `lex.50.50.${p}.s2t.bin`, `vocab.${p}.spm`].map((f) => `${p}/${f}`)).sort(),
        );
        const loads = worker.calls.filter((c) => c.name === "loadTranslationModel");
        assert.deepEqual(
            loads.map(({ pair, model, shortlist, vocabs }) => ({ pair, model, shortlist, vocabs })),
            ["deen", "enfr"].map((p) => ({
                pair: p,
                model: `${p}/model.${p}.intgemm.alphas.bin`,
                shortlist: `${p}/lex.50.50.${p}.s2t.bin`,
                vocabs: [`${p}/vocab.${p}.spm`],
            })),
        );
        const translations = worker.calls
            .filter((c) => c.name === "translate")
            .map(({ args: [{ models, texts }] }) => ({ models, texts: texts.map(({ text, html }) => ({ text, html })) }));
        assert.deepEqual(translations[0], {
            models: [
                { from: "de", to: "en" },
                { from: "en", to: "fr" },
            ],
            texts: [{ text: "Guten Morgen.", html: false }],
        });
        await page.close();
    });

    test("a translation within one language returns the text unchanged and starts nothing", async () => {
        const page = await openPage();
        const result = await inPage(page, async (h) => {
            const t = h.make();
            const cases = [
                ["Hello there.", "en", undefined],
                ["Hello there.", "en", ""],
                ["Hallo du.", "de", "de"],
            ];
            const out = [];
            for (const [text, to, from] of cases) out.push(await h.outcome(t.translate(text, to, from)));
            return { out, workers: h.workers.length, status: h.calls("model_status").length };
        });
        assert.deepEqual(result.out, [{ value: "Hello there." }, { value: "Hello there." }, { value: "Hallo du." }]);
        assert.equal(result.workers, 0);
        assert.equal(result.status, 0);
        await page.close();
    });

    test("what priming and the model files fail with ends the translation; a failed check is asked again next time", async () => {
        const page = await openPage();
        const cases = [
            { name: "no model for the source", models: { deen: "unavailable", enfr: "downloaded" }, error: "model-unavailable:deen" },
            { name: "target model not downloaded", models: { deen: "downloaded", enfr: "missing" }, error: "model-missing:enfr" },
            { name: "model list unreachable", models: { deen: { fail: "offline: could not connect to the model list" } }, error: "offline: could not connect to the model list" },
            { name: "a file cannot be read", models: { deen: "downloaded", enfr: "downloaded" }, fileFailure: "model file not found: lex.50.50.deen.s2t.bin", error: "model file not found: lex.50.50.deen.s2t.bin" },
        ];
        for (const c of cases) {
            const result = await inPage(
                page,
                async (h, c) => {
                    for (const key of Object.keys(h.models)) delete h.models[key];
                    Object.assign(h.models, c.models);
                    h.setFileFailure(c.fileFailure ?? null);
                    const t = h.make();
                    const failed = await h.outcome(t.translate("Guten Morgen.", "fr", "de"));
                    // The model arrives: the same translator checks again and translates.
                    Object.assign(h.models, { deen: "downloaded", enfr: "downloaded" });
                    h.setFileFailure(null);
                    const later = await h.outcome(t.translate("Guten Morgen.", "fr", "de"));
                    t.close();
                    return { failed, later };
                },
                c,
            );
            assert.deepEqual(result.failed, { error: c.error }, c.name);
            assert.deepEqual(result.later, { value: "[deen+enfr] Guten Morgen." }, c.name);
        }
        await page.close();
    });

    test("the engine's fetch answers only model addresses, with the bytes of model_file in any form they arrive", async () => {
        const page = await openPage();
        const result = await inPage(page, async (h) => {
            const asked = [];
            const invoke = async (command, args) => {
                asked.push({ command, ...args });
                return { base64: btoa("model bytes") };
            };
            const addresses = [
                "nelta-model://deen/model.deen.intgemm.alphas.bin",
                "/models/deen/model.bin",
                "nelta-model://deen",
                "nelta-model://deen/",
                "nelta-model:///model.bin",
                "file:///models/deen/model.bin",
            ];
            const fetched = [];
            for (const address of addresses) {
                const got = await h.outcome(h.fetchModelFile(invoke, address));
                fetched.push(got.error ? got : { bytes: new TextDecoder().decode(got.value) });
            }

            const bytes = (value) => {
                try {
                    return [...new Uint8Array(h.modelBytes(value))];
                } catch (error) {
                    return error.message;
                }
            };
            const whole = new Uint8Array([0, 1, 2, 250, 255]);
            const shapes = {
                arrayBuffer: bytes(whole.buffer.slice(0)),
                uint8Array: bytes(whole),
                view: bytes(new Uint8Array([9, 9, 0, 1, 2, 250, 255, 9]).subarray(2, 7)),
                base64: bytes({ base64: btoa(String.fromCharCode(0, 1, 2, 250, 255)) }),
                numbers: bytes([0, 1, 2, 250, 255]),
                nothing: bytes(null),
                text: bytes("0,1,2"),
            };
            return { fetched, asked, shapes };
        });
        assert.deepEqual(result.fetched, [
            { bytes: "model bytes" },
            { error: "model: unexpected file /models/deen/model.bin" },
            { error: "model: unexpected file nelta-model://deen" },
            { error: "model: unexpected file nelta-model://deen/" },
            { error: "model: unexpected file nelta-model:///model.bin" },
            { error: "model: unexpected file file:///models/deen/model.bin" },
        ]);
        assert.deepEqual(result.asked, [{ command: "model_file", pair: "deen", filename: "model.deen.intgemm.alphas.bin" }]);
        const expected = [0, 1, 2, 250, 255];
        const unreadable = "model: the model file arrived in a form this view cannot read";
        assert.deepEqual(result.shapes, {
            arrayBuffer: expected,
            uint8Array: expected,
            view: expected,
            base64: expected,
            numbers: expected,
            nothing: unreadable,
            text: unreadable,
        });
        await page.close();
    });

    test("after 10 idle minutes the worker is gone, and the next translation starts and primes a new one", async () => {
        const page = await openPage();
        const result = await inPage(
            page,
            async (h, idle) => {
                h.models.enfr = "downloaded";
                const t = h.make();
                const steps = [];
                const note = (label, extra = {}) =>
                    steps.push({ label, workers: h.workers.map((w) => w.terminated), status: h.calls("model_status").length, ...extra });
                note("first", await h.outcome(t.translate("One.", "fr")));
                // A worker being ended goes a moment later: give it that moment before looking.
                const settle = () => h.until(() => h.workers.some((w) => w.terminated), 300);
                h.clock.advance(idle - 1000);
                await settle();
                note("almost idle");
                // Using it again restarts the ten minutes.
                note("used again", await h.outcome(t.translate("Two.", "fr")));
                h.clock.advance(idle - 1000);
                await settle();
                note("almost idle again");
                h.clock.advance(1000);
                await h.until(() => h.workers[0].terminated);
                note("idle");
                note("after", await h.outcome(t.translate("Three.", "fr")));
                return steps;
            },
            IDLE_MS,
        );
        assert.deepEqual(result, [
            { label: "first", workers: [false], status: 1, value: "[enfr] One." },
            { label: "almost idle", workers: [false], status: 1 },
            { label: "used again", workers: [false], status: 1, value: "[enfr] Two." },
            { label: "almost idle again", workers: [false], status: 1 },
            { label: "idle", workers: [true], status: 1 },
            { label: "after", workers: [true, false], status: 2, value: "[enfr] Three." },
        ]);
        await page.close();
    });

    test("one translation runs at a time: a new request replaces the waiting one, and a teardown rejects both", async () => {
        const page = await openPage();
        const result = await inPage(
            page,
            async (h, idle) => {
                h.models.enfr = "downloaded";
                const t = h.make();
                const running = h.outcome(t.translate("#hold:a", "fr"));
                // The worker has the first translation before the next two are asked.
                while (!h.workers[0]?.calls.some((c) => c.name === "translate")) await new Promise((r) => setTimeout(r, 10));
                const waiting = h.outcome(t.translate("#hold:b", "fr"));
                await new Promise((r) => setTimeout(r, 50));
                const newer = h.outcome(t.translate("Newer.", "fr"));
                const replaced = await waiting;
                h.release("a");
                const replacing = { running: await running, newer: await newer };
                const sent = h.workers[0].calls.filter((c) => c.name === "translate").map((c) => c.args[0].texts[0].text);

                // The teardown: the running translation and the one waiting behind it both end.
                const held = h.outcome(t.translate("#hold:c", "fr"));
                while (h.workers[0].calls.filter((c) => c.name === "translate").length < 3) await new Promise((r) => setTimeout(r, 10));
                const behind = h.outcome(t.translate("Behind.", "fr"));
                await new Promise((r) => setTimeout(r, 50));
                h.clock.advance(idle);
                const torn = { held: await held, behind: await behind };
                await h.until(() => h.workers[0].terminated);
                return { replaced, replacing, sent, torn, terminated: h.workers[0].terminated };
            },
            IDLE_MS,
        );
        assert.deepEqual(result.replaced, { error: REPLACED });
        assert.deepEqual(result.replacing, { running: { value: "[enfr] #hold:a" }, newer: { value: "[enfr] Newer." } });
        assert.deepEqual(result.sent, ["#hold:a", "Newer."]);
        assert.deepEqual(result.torn, { held: { error: STOPPED }, behind: { error: STOPPED } });
        assert.equal(result.terminated, true);
        await page.close();
    });

    test("engine failures end the translation with a message, never a wait; a broken worker is replaced", async () => {
        const page = await openPage();
        const cases = [
            {
                name: "a call the engine fails",
                workerUrl: "/test/fake-translator-worker.js",
                text: "#fail",
                error: /^cannot translate that \(response to translate\(\[object Object\]\)\)$/,
                replaced: false,
                console: null,
            },
            {
                name: "a crash in the middle of a translation",
                workerUrl: "/test/fake-translator-worker.js",
                text: "#crash",
                error: /^The offline translator stopped unexpectedly \(.*engine crashed\)\.$/,
                replaced: true,
                console: /^offline translator worker: .*engine crashed$/,
            },
            {
                name: "a worker that cannot initialise",
                workerUrl: "/test/fake-translator-worker.js?init=fail",
                text: "Hello.",
                error: /^no engine in this worker \(response to initialize\(\[object Object\]\)\)$/,
                replaced: true,
                console: /^offline translator worker: no engine in this worker/,
            },
            {
                name: "a worker script that does not load",
                workerUrl: "/test/no-such-worker.js",
                text: "Hello.",
                error: /^The offline translator stopped unexpectedly \(its script did not load\)\.$/,
                replaced: true,
                console: /^offline translator worker: its script did not load$/,
            },
        ];
        for (const c of cases) {
            const result = await inPage(
                page,
                async (h, c) => {
                    h.models.enfr = "downloaded";
                    h.workers.length = 0;
                    h.consoleLines.length = 0;
                    const t = h.make({ workerUrl: c.workerUrl });
                    const failed = await h.outcome(t.translate(c.text, "fr"), 15000);
                    // The next translation, with a worker that works if this one had to go.
                    const next = await h.outcome(t.translate("#fail", "fr"), 15000);
                    const state = { failed, next, after: h.workers.length, terminated: h.workers[0].terminated, console: [...h.consoleLines] };
                    t.close();
                    return state;
                },
                { ...c, error: undefined, console: undefined },
            );
            assert.equal(result.failed.hung, undefined, `${c.name}: the translation never ended`);
            assert.match(result.failed.error ?? "", c.error, c.name);
            assert.equal(result.terminated, c.replaced, `${c.name}: worker terminated`);
            assert.equal(result.after, c.replaced ? 2 : 1, `${c.name}: workers started`);
            // The later request reaches a worker (a fresh one where the first went) and fails as
            // that worker says, or as the same broken start does again.
            assert.equal(result.next.hung, undefined, `${c.name}: the next translation never ended`);
            assert.ok(result.next.error, `${c.name}: ${JSON.stringify(result.next)}`);
            if (c.workerUrl === "/test/fake-translator-worker.js") assert.match(result.next.error, /^cannot translate that/, c.name);
            // A failed call is the engine's answer, not a fault of the worker: nothing goes to the console.
            if (c.console === null) {
                assert.deepEqual(result.console, [], c.name);
            } else {
                assert.match(result.console[0] ?? "", c.console, c.name);
                for (const line of result.console) assert.match(line, /^offline translator worker: /, c.name);
            }
        }
        await page.close();
    });

    test("background downloads: one per pair at a time, failures ignored; progress events reach subscribers", async () => {
        const page = await openPage();
        const result = await inPage(page, async (h) => {
            const t = h.make();
            const progress = [];
            const stop = t.onProgress((payload) => progress.push(payload));
            const first = t.downloadInBackground("deen");
            t.downloadInBackground("deen");
            t.downloadInBackground("enfr");
            const whileRunning = h.calls("model_download").map((a) => a.pair);
            h.host.emit("nelta:model-progress", { pair: "deen", done: 10, total: 40, finished: false, error: null });
            h.finishDownloads("offline: the connection was cut");
            const settled = (await h.outcome(first)).error ?? "resolved";
            t.downloadInBackground("deen");
            const afterwards = h.calls("model_download").map((a) => a.pair);
            stop();
            h.host.emit("nelta:model-progress", { pair: "deen", done: 40, total: 40, finished: true, error: null });
            h.finishDownloads();
            return { whileRunning, settled, afterwards, progress };
        });
        assert.deepEqual(result.whileRunning, ["deen", "enfr"]);
        assert.equal(result.settled, "resolved");
        assert.deepEqual(result.afterwards, ["deen", "enfr", "deen"]);
        assert.deepEqual(result.progress, [{ pair: "deen", done: 10, total: 40, finished: false, error: null }]);
        await page.close();
    });
});

describe("the piece player's offline step", () => {
    const TEXT = "Guten Morgen, ihr alle. Das Wetter ist heute schön und warm.";
    const PIECES = planPieces(TEXT, true).map((p) => p.text);

    test("a missing model: the service translates the read and the model downloads once; the next read is offline", async () => {
        assert.equal(PIECES.length, 2, `the text should make two pieces: ${JSON.stringify(PIECES)}`);
        const page = await openPage();
        const options = { translateTo: "fr", translateEngine: "offline", sourceLang: "de" };
        const result = await inPage(
            page,
            async (h, { text, options }) => {
                await h.scriptSpeech();
                Object.assign(h.models, { deen: "missing", enfr: "downloaded" });
                const t = h.make();
                const speech = () => ({ stream: h.calls("nelta_tts_stream"), whole: h.calls("nelta_tts") });
                const strip = ({ text, translateTo, engine }) => ({ text, translateTo, engine });

                const first = await h.read(text, options, t);
                const firstSpeech = speech();
                const downloads = h.calls("model_download");
                h.finishDownloads();
                await new Promise((r) => setTimeout(r, 50));
                h.host.calls.length = 0;
                const second = await h.read(text, options, t);
                const secondSpeech = speech();

                // A language with no offline model fails the read with the translator's message.
                h.host.calls.length = 0;
                h.models.deen = "unavailable";
                const third = await h.read(text, { ...options, sourceLang: "de" }, h.make());
                return {
                    first: first.filter((e) => e.type !== "start"),
                    firstSpeech: { stream: firstSpeech.stream.map(strip), whole: firstSpeech.whole.map(strip) },
                    downloads,
                    second: second.filter((e) => e.type !== "start"),
                    secondSpeech: { stream: secondSpeech.stream.map(strip), whole: secondSpeech.whole.map(strip) },
                    third,
                    thirdSpeech: speech().stream.length + speech().whole.length,
                };
            },
            { text: TEXT, options },
        );
        const [one, two] = PIECES;
        assert.deepEqual(result.firstSpeech, {
            stream: [{ text: one, translateTo: "fr", engine: "fast" }],
            whole: [{ text: two, translateTo: "fr", engine: "fast" }],
        });
        assert.deepEqual(result.downloads, [{ pair: "deen" }]);
        assert.equal(result.first.at(-1).type, "end", JSON.stringify(result.first));
        assert.equal(result.first.filter((e) => e.type === "text").at(-1).text, `(fr) ${one} (fr) ${two}`);

        assert.deepEqual(result.secondSpeech, {
            stream: [{ text: `[deen+enfr] ${one}`, translateTo: null, engine: null }],
            whole: [{ text: `[deen+enfr] ${two}`, translateTo: null, engine: null }],
        });
        assert.equal(result.second.at(-1).type, "end", JSON.stringify(result.second));
        assert.equal(result.second.filter((e) => e.type === "text").at(-1).text, `[deen+enfr] ${one} [deen+enfr] ${two}`);

        assert.deepEqual(result.third, [{ type: "error", message: "model-unavailable:deen" }]);
        assert.equal(result.thirdSpeech, 0);
        await page.close();
    });

    test("the bar warms the translator up when the settings ask for offline translation", async () => {
        const page = await openBar(suite.browser, suite.server, {
            before: () => {
                Object.assign(window.barHost.settings, { translateEngine: "offline", translateTo: "fr" });
                const setup = window.neltaTestSetup;
                window.neltaTestSetup = (host) => {
                    setup(host);
                    host.handle("model_status", ({ pair }) => ({ pair, from: "en", to: "fr", available: true, downloaded: false, version: "1.0", bytes: 1, files: [] }));
                };
            },
        });
        await page.waitForFunction(() => window.neltaTestHost.callsOf("model_status").length > 0, null, { timeout: 20000 });
        assert.deepEqual(await calls(page, "model_status"), [{ pair: "enfr" }]);
        assert.equal(await page.getAttribute("#bar", "data-phase"), "idle");
        await page.close();
    });
});

describe("the translation engine itself", () => {
    test("starts in Chromium from the copied files and says plainly that no model is installed", async () => {
        const page = await openPage();
        const result = await inPage(page, async (h) => {
            h.models.enxx = "missing";
            const t = h.make({ workerUrl: null });
            const failed = await h.outcome(t.translate("Hello.", "xx"));
            // The worker's answer to "initialize" comes once the engine's WebAssembly is running.
            const started = performance.now();
            while (!h.workers[0]?.answers.some((a) => a.id === 1) && performance.now() - started < 60000) {
                await new Promise((r) => setTimeout(r, 50));
            }
            return { failed, worker: h.workers[0], console: h.consoleLines };
        });
        assert.deepEqual(result.failed, { error: "model-missing:enxx" });
        assert.match(result.worker.url, /\/views\/bergamot\/translator-worker\.js$/);
        const answer = result.worker.answers.find((a) => a.id === 1);
        assert.ok(answer, "the engine never answered its initialisation");
        assert.equal(answer.error, undefined, JSON.stringify(answer.error));
        assert.deepEqual(result.console, []);
        await page.close();
    });
});
