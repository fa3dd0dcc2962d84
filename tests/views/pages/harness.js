// Drives the players against the test transport with the generated speech fixtures.
import { Channel, invoke } from "/views/js/bridge.js";
import { DirectStream } from "/views/js/direct.js";
import { speakPieces } from "/views/js/player.js";

const host = window.neltaTestHost;

function xhr(url, type) {
    return new Promise((resolve, reject) => {
        const request = new XMLHttpRequest();
        request.open("GET", url);
        request.responseType = type;
        request.onload = () => (request.status === 200 ? resolve(request.response) : reject(new Error(`${url}: ${request.status}`)));
        request.onerror = () => reject(new Error(`${url}: unreachable`));
        request.send();
    });
}

const manifest = await xhr("/fixtures/manifest.json", "json");
const audio = {};
for (const [name, entry] of Object.entries(manifest)) {
    audio[name] = new Uint8Array(await xhr(`/fixtures/${entry.file}`, "arraybuffer"));
}

// A fixture as one speech piece, or cut into `count` pieces of a stream.
function pieces(name, count = 1) {
    return globalThis.fixturePieces.cutPieces(audio[name], manifest[name].alignment, count);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const state = { player: null, events: [], direct: null };

// The streamed piece: `parts` pieces `gap` ms apart; `failAt` rejects before that part (with
// `message`); `silent` sends only the end marker.
function scriptStream({ name, parts = 3, gap = 60, failAt = -1, message = "voice: stream broke", silent = false, translated = false }) {
    host.handle("nelta_tts_stream", async ({ onPiece }) => {
        const list = silent ? [] : pieces(name, parts);
        // A translating service sends the translation that the timings belong to.
        if (translated) for (const piece of list) piece.text = manifest[name].text;
        for (let k = 0; k < list.length; k++) {
            if (k === failAt) throw message;
            onPiece.send(list[k]);
            await sleep(gap);
        }
        if (failAt >= list.length) throw message;
        onPiece.send({ end: true });
        return null;
    });
}

// Whole pieces by the text they are asked for: {text: fixture name}.
function scriptWhole(byText, { failWith = null, translated = false } = {}) {
    host.handle("nelta_tts", async (args) => {
        state.events.push({ type: "fetch", text: args.text, playing: state.player?.player.index ?? -1, ended: state.player?.player.audio.ended ?? false });
        if (failWith) throw failWith;
        const name = byText[args.text];
        if (!name) throw `no fixture for ${args.text}`;
        const [piece] = pieces(name);
        if (translated) piece.text = manifest[name].text;
        return piece;
    });
}

// The direct stream against the test's socket server, with a token already fetched.
async function useDirect(origin) {
    let issued = 0;
    host.handle("nelta_direct_token", () => `token-${++issued}`);
    host.handle("nelta_bill", () => null);
    state.direct = new DirectStream({ invoke, origin });
    state.direct.prefetchToken();
    while (!state.direct.token) await sleep(10);
}

function start(text, options = {}) {
    const player = () => state.player?.player;
    const record = (event) => state.events.push({ ...event, t: player()?.audio.currentTime ?? 0, index: player()?.index ?? -1 });
    state.player = speakPieces(
        text,
        { engine: "nelta", rate: 1, voice: "EXAVITQu4vr4xnSDxMaL", modelId: "eleven_flash_v2_5", languageCode: "en", ...options },
        {
            onText: (shown) => record({ type: "text", text: shown }),
            onWord: (cs, ce) => record({ type: "word", cs, ce, word: text.slice(cs, ce) }),
            onStart: () => record({ type: "start" }),
            onLoading: (busy) => record({ type: "loading", busy }),
            onEnd: () => record({ type: "end" }),
            onError: (message) => record({ type: "error", message }),
        },
        { invoke, Channel, log: (message) => invoke("client_log", { message }).catch(() => {}), direct: state.direct },
    );
}

function waitFor(predicate, label, ms = 20000) {
    return new Promise((resolve, reject) => {
        const started = performance.now();
        const check = () => {
            const found = state.events.find(predicate);
            if (found) resolve(found);
            else if (performance.now() - started > ms) reject(new Error(`waited in vain for ${label}: ${JSON.stringify(state.events.slice(-5))}`));
            else setTimeout(check, 20);
        };
        check();
    });
}

window.harness = {
    host,
    manifest,
    state,
    pieces,
    scriptStream,
    scriptWhole,
    start,
    useDirect,
    waitFor,
    logs: () => host.callsOf("client_log").map((args) => args.message),
    element: () => state.player.player.audio,
};
window.harnessReady = true;
