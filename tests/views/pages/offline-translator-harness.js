// Drives the offline translator against the test transport: scripted model commands, a clock the
// test moves by hand for the idle timer, and every worker the translator starts watched (the
// calls posted to it, its answers, whether it was terminated). Also runs the piece player with the
// translator, against speech made from the generated fixtures.
import { Channel, invoke, listen } from "/views/js/bridge.js";
import { createOfflineTranslator, fetchModelFile, modelBytes } from "/views/js/offline-translator.js";
import { speakPieces } from "/views/js/player.js";

const host = window.neltaTestHost;
const decode = (buffer) => (buffer ? new TextDecoder().decode(buffer) : null);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// ---- the idle timer's clock ----

const clock = {
    now: 0,
    serial: 0,
    timers: new Map(),
    set(fn, ms) {
        const id = ++clock.serial;
        clock.timers.set(id, { fn, due: clock.now + ms });
        return id;
    },
    clear(id) {
        clock.timers.delete(id);
    },
    advance(ms) {
        clock.now += ms;
        const due = [...clock.timers].filter(([, timer]) => timer.due <= clock.now).sort((a, b) => a[1].due - b[1].due);
        for (const [id, timer] of due) {
            if (!clock.timers.delete(id)) continue;
            timer.fn();
        }
    },
};

// ---- workers ----

const workers = [];

function describeCall({ id, name, args }) {
    if (name !== "loadTranslationModel") return { id, name, args };
    const [{ from, to }, buffers] = args;
    return { id, name, pair: from + to, model: decode(buffers.model), shortlist: decode(buffers.shortlist), vocabs: buffers.vocabs.map(decode) };
}

function createWorker(url) {
    const worker = new Worker(url);
    const record = { url: String(url), calls: [], answers: [], terminated: false };
    const post = worker.postMessage.bind(worker);
    worker.postMessage = (message) => {
        record.calls.push(describeCall(message));
        post(message);
    };
    worker.addEventListener("message", ({ data }) => record.answers.push(data));
    const terminate = worker.terminate.bind(worker);
    worker.terminate = () => {
        record.terminated = true;
        terminate();
    };
    workers.push(record);
    return worker;
}

const control = new BroadcastChannel("fake-translator");
const release = (name) => control.postMessage({ release: name });

// ---- the model commands ----

// pair -> "downloaded", "missing", "unavailable" or {fail: message}; unlisted pairs are unavailable.
const models = {};
let fileFailure = null;
const downloads = [];

const FILES = (pair) => [
    ["model", `model.${pair}.intgemm.alphas.bin`],
    ["lex", `lex.50.50.${pair}.s2t.bin`],
    ["vocab", `vocab.${pair}.spm`],
];

function statusOf(pair) {
    const state = models[pair] ?? "unavailable";
    if (state && typeof state === "object") throw state.fail;
    const available = state !== "unavailable";
    const files = available
        ? FILES(pair).map(([part, filename]) => ({ part, filename, size: `${pair}/${filename}`.length, sha256: "0".repeat(64) }))
        : [];
    return {
        pair,
        from: pair.slice(0, 2),
        to: pair.slice(2),
        available,
        downloaded: state === "downloaded",
        version: available ? "1.0" : "",
        bytes: files.reduce((sum, file) => sum + file.size, 0),
        files,
    };
}

host.handle("model_status", ({ pair }) => statusOf(pair));
// Each file's bytes are its own address, so a test can see which file reached the engine.
host.handle("model_file", ({ pair, filename }) => {
    if (fileFailure) throw fileFailure;
    return { base64: btoa(`${pair}/${filename}`) };
});
// A download runs until the test finishes it; then the model is on disk (or the download failed).
host.handle("model_download", ({ pair }) => {
    const entry = { pair, finish: null };
    downloads.push(entry);
    return new Promise((resolve, reject) => {
        entry.finish = (failure) => {
            if (failure) return reject(failure);
            models[pair] = "downloaded";
            resolve(statusOf(pair));
        };
    });
});

function finishDownloads(failure = null) {
    for (const entry of downloads.splice(0)) entry.finish(failure);
}

// ---- translators ----

const consoleLines = [];
const recordingConsole = { error: (...parts) => consoleLines.push(parts.map(String).join(" ")) };

// A translator with the fake worker, unless `workerUrl` is null (then the engine's own worker).
function make({ workerUrl = "/test/fake-translator-worker.js" } = {}) {
    return createOfflineTranslator({
        invoke,
        listen,
        createWorker,
        setTimer: clock.set,
        clearTimer: clock.clear,
        console: recordingConsole,
        ...(workerUrl === null ? {} : { workerUrl }),
    });
}

// How a promise ends, as plain data: {value}, {error: message} or {hung: true} after `ms`.
function outcome(promise, ms = 10000) {
    return Promise.race([
        promise.then(
            (value) => ({ value }),
            (error) => ({ error: typeof error === "string" ? error : error?.message ?? String(error) }),
        ),
        sleep(ms).then(() => ({ hung: true })),
    ]);
}

// Waits until `fn()` holds, for at most `ms`; answers whether it did.
async function until(fn, ms = 5000) {
    const started = performance.now();
    while (!fn()) {
        if (performance.now() - started > ms) return false;
        await sleep(20);
    }
    return true;
}

// ---- the piece player ----

let manifest = null;
const audio = {};

async function loadFixtures() {
    const get = (url, type) =>
        new Promise((resolve, reject) => {
            const request = new XMLHttpRequest();
            request.open("GET", url);
            request.responseType = type;
            request.onload = () => (request.status === 200 ? resolve(request.response) : reject(new Error(`${url}: ${request.status}`)));
            request.onerror = () => reject(new Error(`${url}: unreachable`));
            request.send();
        });
    manifest ??= await get("/fixtures/manifest.json", "json");
    for (const [name, entry] of Object.entries(manifest)) audio[name] ??= new Uint8Array(await get(`/fixtures/${entry.file}`, "arraybuffer"));
}

const pieces = (name, count = 1) => globalThis.fixturePieces.cutPieces(audio[name], manifest[name].alignment, count);

// Speech for any text: the first piece streamed from the fixture "first", later ones whole from
// "second". A service asked to translate answers "(fr) " and the text as the translation.
async function scriptSpeech() {
    await loadFixtures();
    host.handle("nelta_tts_stream", async ({ onPiece, ...args }) => {
        const list = pieces("first", 2);
        for (const piece of list) {
            if (args.translateTo) piece.text = `(fr) ${args.text}`;
            onPiece.send(piece);
            await sleep(40);
        }
        onPiece.send({ end: true });
        return null;
    });
    host.handle("nelta_tts", async (args) => {
        const [piece] = pieces("second");
        if (args.translateTo) piece.text = `(fr) ${args.text}`;
        return piece;
    });
}

// Reads `text` with the piece player and resolves to its events once it ends or fails.
function read(text, options, translator) {
    const events = [];
    return new Promise((resolve) => {
        const done = () => resolve(events);
        speakPieces(
            text,
            { engine: "nelta", rate: 1, voice: "EXAVITQu4vr4xnSDxMaL", modelId: "eleven_flash_v2_5", languageCode: null, ...options },
            {
                onText: (shown) => events.push({ type: "text", text: shown }),
                onStart: () => events.push({ type: "start" }),
                onEnd: () => {
                    events.push({ type: "end" });
                    done();
                },
                onError: (message) => {
                    events.push({ type: "error", message });
                    done();
                },
            },
            { invoke, Channel, log: () => {}, direct: null, translator },
        );
    });
}

window.harness = {
    host,
    clock,
    workers,
    models,
    consoleLines,
    release,
    make,
    outcome,
    until,
    fetchModelFile,
    modelBytes,
    finishDownloads,
    setFileFailure: (failure) => (fileFailure = failure),
    scriptSpeech,
    read,
    calls: (command) => host.callsOf(command),
};
window.harnessReady = true;
