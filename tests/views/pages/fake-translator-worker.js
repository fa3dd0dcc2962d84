// A stand-in for the translation engine's worker, for tests of the view's glue around it. It
// speaks the engine's message protocol ({id, name, args} in, {id, result} or {id, error} out),
// "loads" a model by keeping its files, and "translates" by writing the models it went through
// in front of the text: "[deen+enfr] Guten Morgen." Texts drive it:
//   "#hold:NAME"  waits until the page posts {release: NAME} on the BroadcastChannel "fake-translator";
//   "#fail"       fails the call, as the engine does for input it cannot take;
//   "#crash"      throws outside any call and never answers, as a broken engine would.
// With "?init=fail" in its address, it cannot initialise.
const params = new URL(self.location.href).searchParams;
const loaded = new Map();
const released = new Set();
const waiting = new Map();

new BroadcastChannel("fake-translator").onmessage = ({ data }) => {
    released.add(data.release);
    waiting.get(data.release)?.();
};

const engine = {
    initialize(options) {
        if (params.get("init") === "fail") throw new Error("no engine in this worker");
        this.options = options;
    },
    hasTranslationModel({ from, to }) {
        return loaded.has(from + to);
    },
    loadTranslationModel({ from, to }, buffers) {
        loaded.set(from + to, buffers);
    },
    async translate({ models, texts }) {
        for (const { from, to } of models) {
            if (!loaded.has(from + to)) throw new Error(`model ${from}${to} is not loaded`);
        }
        const route = models.map(({ from, to }) => from + to).join("+");
        const out = [];
        for (const { text } of texts) {
            if (text.startsWith("#hold:")) {
                const name = text.slice("#hold:".length);
                if (!released.has(name)) await new Promise((resolve) => waiting.set(name, resolve));
            }
            if (text === "#fail") throw new Error("cannot translate that");
            if (text === "#crash") {
                setTimeout(() => {
                    throw new Error("engine crashed");
                });
                return new Promise(() => {});
            }
            out.push({ target: { text: `[${route}] ${text}` } });
        }
        return out;
    },
};

self.addEventListener("message", async ({ data: { id, name, args } }) => {
    try {
        const result = await engine[name](...args);
        self.postMessage({ id, result });
    } catch (error) {
        self.postMessage({ id, error: { name: error.name, message: error.message, stack: error.stack } });
    }
});
