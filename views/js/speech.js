// The engines' speak operation, wired to the bridge: one player per read.

import { Channel, invoke, shell } from "./bridge.js";
import { DirectStream } from "./direct.js";
import { speakPieces } from "./player.js";
import { speakSystem } from "./system-voice.js";

// Diagnostic lines go to the program's log; losing one is harmless.
export function clientLog(message) {
    invoke("client_log", { message: String(message) }).catch(() => {});
}

let direct = null;

// The view's direct stream, created once the build's socket origin is known. Views that speak
// await it at start; until then reads go to the server stream.
export async function directStream() {
    if (!direct) {
        const config = await shell.config().catch(() => null);
        direct = new DirectStream({ invoke, origin: config?.elevenLabsSocket ?? "", log: clientLog });
    }
    return direct;
}

// Starts speaking `text` with the engine: "nelta", "elevenlabs" or "webspeech". Options:
// {rate, voice, modelId, languageCode, translateTo, translateEngine, sourceLang, startAt}.
export function speak(engine, text, options, callbacks, extra = {}) {
    if (engine === "webspeech") return speakSystem(text, options, callbacks, extra);
    const deps = {
        invoke,
        Channel,
        log: clientLog,
        direct: engine === "nelta" ? direct : null,
        translator: null,
        ...extra,
    };
    return speakPieces(text, { ...options, engine }, callbacks, deps);
}
