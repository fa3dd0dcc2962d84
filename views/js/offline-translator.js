// The bar's offline translator: the translation engine (views/bergamot, copied from its npm
// package by the build) running in a worker, with the models the core keeps on disk. This module
// is the glue: which models the engine may use, how it gets their files (from `model_file`, never
// from the network), English as the pivot between two other languages, when the engine starts and
// stops, and how a missing model is reported.

import { invoke as bridgeInvoke, listen as bridgeListen } from "./bridge.js";
import { base64ToBytes } from "./audio.js";

export const IDLE_MS = 10 * 60 * 1000;
export const MODEL_ADDRESS = "nelta-model://";
// The engine's own options; the cache holds finished translations (a warm-up's "Ready." included).
export const ENGINE_OPTIONS = Object.freeze({ pivotLanguage: "en", cacheSize: 2000 });

const ENGINE_URL = new URL("../bergamot/translator.js", import.meta.url).href;
const WORKER_URL = new URL("../bergamot/translator-worker.js", import.meta.url).href;

export const REPLACED = "A newer translation took the place of this one.";
export const STOPPED = "The offline translator was stopped before it finished.";

const noop = () => {};

function deferred() {
    let resolve;
    let reject;
    const promise = new Promise((ok, no) => {
        resolve = ok;
        reject = no;
    });
    return { promise, resolve, reject };
}

// Failures leave this module as Error objects whose message is the plain text (the bridge rejects
// with bare strings).
function asError(error) {
    if (error instanceof Error) return error;
    return new Error(typeof error === "string" ? error : error?.message ?? String(error));
}

// `model_file` answers the file's bytes; depending on how they crossed the bridge they arrive as an
// ArrayBuffer, a typed array, {base64} or a plain array of byte values. The engine wants an
// ArrayBuffer holding exactly the file.
export function modelBytes(answer) {
    if (answer instanceof ArrayBuffer) return answer;
    if (ArrayBuffer.isView(answer)) {
        const { buffer, byteOffset, byteLength } = answer;
        return byteOffset === 0 && byteLength === buffer.byteLength ? buffer : buffer.slice(byteOffset, byteOffset + byteLength);
    }
    if (answer && typeof answer.base64 === "string") return base64ToBytes(answer.base64).buffer;
    if (Array.isArray(answer)) return Uint8Array.from(answer).buffer;
    throw new Error("model: the model file arrived in a form this view cannot read");
}

// The address the engine asks for a file of a pair's model by.
export const modelAddress = (pair, filename) => `${MODEL_ADDRESS}${pair}/${filename}`;

// The engine's file fetch: only model addresses, answered by `model_file`.
export async function fetchModelFile(invoke, name) {
    const match = /^nelta-model:\/\/([^/]+)\/(.+)$/s.exec(String(name));
    if (!match) throw new Error(`model: unexpected file ${name}`);
    const [, pair, filename] = match;
    try {
        return modelBytes(await invoke("model_file", { pair, filename }));
    } catch (error) {
        throw asError(error);
    }
}

// The engine's list of models, built from the statuses of the pairs primed so far.
export function localRegistry(statuses) {
    return [...statuses.values()].map((status) => ({
        from: status.from,
        to: status.to,
        files: Object.fromEntries(
            (status.files ?? []).map((file) => [
                file.part,
                { name: modelAddress(status.pair, file.filename), size: file.size, expectedSha256Hash: file.sha256 },
            ]),
        ),
    }));
}

// The message a failure of the engine ends with: the library wraps a failed file fetch in its own
// error, and what the user can act on is the reason inside it.
function innermost(error) {
    let inner = error;
    for (let depth = 0; inner?.cause && depth < 8; depth++) inner = inner.cause;
    return inner;
}

// deps (all optional; tests replace them): {invoke, listen, engineUrl, workerUrl,
// createWorker(url), setTimer(fn, ms), clearTimer(handle), console}.
export function createOfflineTranslator(deps = {}) {
    const invoke = deps.invoke ?? bridgeInvoke;
    const listen = deps.listen ?? bridgeListen;
    const engineUrl = deps.engineUrl ?? ENGINE_URL;
    const workerUrl = deps.workerUrl ?? WORKER_URL;
    const createWorker = deps.createWorker ?? ((url) => new Worker(url));
    const setTimer = deps.setTimer ?? ((fn, ms) => setTimeout(fn, ms));
    const clearTimer = deps.clearTimer ?? ((handle) => clearTimeout(handle));
    const log = deps.console ?? console;

    let current = null;
    const downloads = new Map();

    // The worker, spoken to in the library's message protocol. Unlike the library's own loader,
    // a worker that fails (an uncaught error inside it, or a script that does not load) rejects
    // every call still waiting for an answer, and a terminated worker does the same: a broken
    // engine ends a translation with a failure, never with a wait that does not end.
    async function loadWorker(instance) {
        const worker = createWorker(workerUrl);
        const pending = new Map();
        let serial = 0;
        let broken = null;

        const failAll = (error) => {
            broken ??= error;
            for (const entry of pending.values()) entry.reject(error);
            pending.clear();
        };
        const call = (name, ...args) =>
            new Promise((accept, reject) => {
                if (broken) throw broken;
                const id = ++serial;
                pending.set(id, { accept, reject, callsite: `${name}(${args.map((arg) => String(arg)).join(", ")})` });
                worker.postMessage({ id, name, args });
            });

        worker.addEventListener("message", ({ data }) => {
            const entry = pending.get(data?.id);
            if (!entry) return;
            pending.delete(data.id);
            if (data.error !== undefined) {
                const error = Object.assign(new Error(), data.error);
                error.message = `${data.error?.message} (response to ${entry.callsite})`;
                entry.reject(error);
            } else {
                entry.accept(data.result);
            }
        });
        worker.addEventListener("error", (event) => {
            event.preventDefault?.();
            const detail = event.message || "its script did not load";
            log.error("offline translator worker:", detail);
            const error = new Error(`The offline translator stopped unexpectedly (${detail}).`);
            failAll(error);
            retire(instance, error);
        });

        try {
            await call("initialize", { ...ENGINE_OPTIONS });
        } catch (error) {
            failAll(asError(error));
            worker.terminate();
            throw error;
        }
        return {
            worker: {
                terminate() {
                    failAll(new Error(STOPPED));
                    worker.terminate();
                },
            },
            exports: new Proxy(
                {},
                {
                    // Not "then": the object must not look like a promise.
                    get: (_, name) => (name === "then" ? undefined : (...args) => call(name, ...args)),
                },
            ),
        };
    }

    // One translator: the engine wrapper, its backing, its worker and the pairs primed for it.
    function createInstance() {
        const instance = {
            statuses: new Map(),
            priming: new Map(),
            ended: deferred(),
            dead: false,
            timer: 0,
            engine: null,
        };
        instance.ended.promise.catch(noop);
        instance.engine = import(engineUrl).then((library) => {
            if (instance.dead) throw instance.error;
            class Backing extends library.TranslatorBacking {
                // Called by the library's constructor, before anything is primed.
                loadModelRegistery() {
                    return Promise.resolve(localRegistry(instance.statuses));
                }

                fetch(name) {
                    return fetchModelFile(invoke, name);
                }

                loadWorker() {
                    return loadWorker(instance);
                }

                // The library keeps every model's file bytes in the page for reuse; they are sent
                // to the worker once and the worker keeps its own copy, so here they are read
                // afresh each time and let go (tens of megabytes per model).
                getTranslationModel(pair, options) {
                    return this.loadTranslationModel(pair, options);
                }
            }
            const backing = new Backing({ ...ENGINE_OPTIONS });
            backing.onerror = (error) => log.error("offline translator worker:", error?.message ?? error);
            const translator = new library.LatencyOptimisedTranslator({ ...ENGINE_OPTIONS }, backing);
            // A worker that cannot start ends this translator; the next translation tries anew.
            translator.worker.catch((error) => retire(instance, asError(error)));
            return { library, backing, translator };
        });
        instance.engine.catch((error) => retire(instance, asError(error)));
        return instance;
    }

    // Ends a translator: its waiting request is rejected and its worker terminated.
    function retire(instance, error) {
        if (instance.dead) return;
        instance.dead = true;
        instance.error = error;
        clearTimer(instance.timer);
        if (current === instance) current = null;
        instance.ended.reject(error);
        instance.engine.then(({ translator }) => translator.delete()).catch(noop);
    }

    function translatorInUse() {
        current ??= createInstance();
        const instance = current;
        clearTimer(instance.timer);
        instance.timer = setTimer(() => retire(instance, new Error(STOPPED)), IDLE_MS);
        return instance;
    }

    // Checks once per translator that the pair's model is on disk, and lets the engine use it.
    function prime(instance, engine, pair) {
        if (instance.statuses.has(pair)) return Promise.resolve();
        if (!instance.priming.has(pair)) {
            const priming = (async () => {
                let status;
                try {
                    status = await invoke("model_status", { pair });
                } catch (error) {
                    throw asError(error);
                }
                if (!status?.available) throw new Error(`model-unavailable:${pair}`);
                if (!status.downloaded) throw new Error(`model-missing:${pair}`);
                instance.statuses.set(pair, {
                    ...status,
                    pair,
                    from: status.from ?? pair.slice(0, 2),
                    to: status.to ?? pair.slice(2),
                });
                engine.backing.registry = Promise.resolve(localRegistry(instance.statuses));
                // The pairs the engine chose for each language pair came from the old list.
                engine.backing.models.clear();
            })();
            instance.priming.set(pair, priming);
            // A failed check is not kept: once the model is downloaded, the next read finds it.
            priming.then(
                () => instance.priming.delete(pair),
                () => instance.priming.delete(pair),
            );
        }
        return instance.priming.get(pair);
    }

    function engineFailure(engine, error) {
        if (error instanceof engine.library.SupersededError) return new Error(REPLACED);
        if (error instanceof engine.library.CancelledError) return new Error(STOPPED);
        const inner = innermost(error);
        return inner instanceof Error ? inner : asError(inner);
    }

    // The text translated from `from` (default "en") into `to`.
    async function translate(text, to, from = "en") {
        from ||= "en";
        if (from === to) return text;
        const instance = translatorInUse();
        const until = (promise) => Promise.race([promise, instance.ended.promise]);
        const engine = await until(instance.engine);
        if (from !== "en") await until(prime(instance, engine, `${from}en`));
        if (to !== "en") await until(prime(instance, engine, `en${to}`));
        let response;
        try {
            response = await until(engine.translator.translate({ from, to, text, html: false }));
        } catch (error) {
            throw engineFailure(engine, error);
        }
        return response?.target?.text ?? "";
    }

    // Loads the engine and the models for `to` before the first read needs them.
    function warmUp(to) {
        return translate("Ready.", to, "en").then(noop, noop);
    }

    // Starts the pair's download unless this view's own download of it is still running.
    function downloadInBackground(pair) {
        if (!downloads.has(pair)) {
            const running = invoke("model_download", { pair })
                .catch(noop)
                .finally(() => downloads.delete(pair));
            downloads.set(pair, running);
        }
        return downloads.get(pair);
    }

    return {
        translate,
        warmUp,
        downloadInBackground,
        onProgress: (handler) => listen("nelta:model-progress", handler),
        modelStatus: (pair) => invoke("model_status", { pair }),
        modelDownload: (pair) => invoke("model_download", { pair }),
        modelRemove: (pair) => invoke("model_remove", { pair }),
        modelFile: async (pair, filename) => modelBytes(await invoke("model_file", { pair, filename })),
        // Ends the translator at once, as the idle timer would.
        close: () => current && retire(current, new Error(STOPPED)),
    };
}

let viewTranslator = null;

// The view's one offline translator; its engine starts on the first translation.
export function offlineTranslator() {
    viewTranslator ??= createOfflineTranslator();
    return viewTranslator;
}
