// The standard speech synthesis objects (speechSynthesis, SpeechSynthesisUtterance and their
// events) backed by the program's own local voice, for a web engine that speaks none of its own.
// The player's system-voice path and the hub's voice list use them exactly as they would a
// browser's.

import { Channel, invoke } from "./bridge.js";

// Fires `event` at `target`: its listeners, then its on<type> property, as a browser does.
function fire(target, event) {
    target.dispatchEvent(event);
}

function within(value, low, high, otherwise) {
    const number = Number(value);
    return Number.isFinite(number) ? Math.min(high, Math.max(low, number)) : otherwise;
}

// An event target with the on<type> properties of its event types.
class EventHandlers extends EventTarget {
    constructor(types) {
        super();
        for (const type of types) {
            let handler = null;
            const listener = (event) => handler?.call(this, event);
            this.addEventListener(type, listener);
            Object.defineProperty(this, `on${type}`, {
                get: () => handler,
                set: (value) => {
                    handler = typeof value === "function" ? value : null;
                },
                enumerable: true,
            });
        }
    }
}

export class SpeechSynthesisEvent extends Event {
    constructor(type, init = {}) {
        super(type);
        this.utterance = init.utterance ?? null;
        this.charIndex = init.charIndex ?? 0;
        this.charLength = init.charLength ?? 0;
        this.elapsedTime = init.elapsedTime ?? 0;
        this.name = init.name ?? "";
    }
}

export class SpeechSynthesisErrorEvent extends SpeechSynthesisEvent {
    constructor(type, init = {}) {
        super(type, init);
        this.error = init.error ?? "synthesis-failed";
    }
}

const UTTERANCE_EVENTS = ["start", "end", "error", "pause", "resume", "boundary", "mark"];

export class SpeechSynthesisUtterance extends EventHandlers {
    constructor(text = "") {
        super(UTTERANCE_EVENTS);
        this.text = String(text);
        this.lang = "";
        this.voice = null;
        this.volume = 1;
        this.rate = 1;
        this.pitch = 1;
    }
}

// The synthesiser: one queue of utterances, spoken one at a time by the program.
export class LocalSpeechSynthesis extends EventHandlers {
    constructor({ invokeCommand = invoke } = {}) {
        super(["voiceschanged"]);
        this.invoke = invokeCommand;
        this.queue = [];
        this.current = null; // {utterance, started}: the utterance the program is speaking
        this.isPaused = false;
        this.voices = [];
        this.voicesLoaded = this.loadVoices();
    }

    get speaking() {
        return this.current !== null;
    }

    get pending() {
        return this.queue.length > 0;
    }

    get paused() {
        return this.isPaused;
    }

    // Synchronous, like a browser's: empty until the program has answered, then "voiceschanged".
    getVoices() {
        return this.voices.slice();
    }

    async loadVoices() {
        try {
            const listed = await this.invoke("system_voices", {});
            this.voices = (Array.isArray(listed) ? listed : []).map((voice) =>
                Object.freeze({
                    name: String(voice.name ?? ""),
                    lang: String(voice.lang ?? ""),
                    voiceURI: String(voice.voiceURI ?? voice.name ?? ""),
                    localService: voice.localService !== false,
                    default: Boolean(voice.default),
                }),
            );
        } catch {
            this.voices = [];
        }
        fire(this, new Event("voiceschanged"));
    }

    speak(utterance) {
        if (!(utterance instanceof SpeechSynthesisUtterance)) {
            throw new TypeError("speak() takes a SpeechSynthesisUtterance");
        }
        this.queue.push(utterance);
        if (!this.current && !this.isPaused) this.next();
    }

    cancel() {
        const current = this.current;
        const queued = this.queue;
        this.current = null;
        this.queue = [];
        if (current) {
            this.invoke("system_voice_cancel", {}).catch(() => {});
            // A browser reports the interruption once the call has returned.
            queueMicrotask(() => this.failed(current.utterance, current.started ? "interrupted" : "canceled"));
        }
        for (const utterance of queued) queueMicrotask(() => this.failed(utterance, "canceled"));
    }

    pause() {
        if (this.isPaused) return;
        this.isPaused = true;
        if (this.current) this.invoke("system_voice_pause", {}).catch(() => {});
    }

    resume() {
        if (!this.isPaused) return;
        this.isPaused = false;
        if (this.current) this.invoke("system_voice_resume", {}).catch(() => {});
        else if (this.queue.length) this.next();
    }

    next() {
        const utterance = this.queue.shift();
        if (!utterance) return;
        const turn = { utterance, started: false };
        this.current = turn;
        const mine = () => this.current === turn;
        const channel = new Channel((message) => {
            if (mine()) this.message(turn, message);
        });
        // The ranges a browser keeps the attributes in.
        const args = {
            text: utterance.text,
            rate: within(utterance.rate, 0.1, 10, 1),
            pitch: within(utterance.pitch, 0, 2, 1),
            volume: within(utterance.volume, 0, 1, 1),
            events: channel,
        };
        if (utterance.voice?.voiceURI) args.voice = utterance.voice.voiceURI;
        if (utterance.lang) args.lang = String(utterance.lang);
        // The call lasts as long as the utterance; its messages all come before its answer.
        this.invoke("system_voice_speak", args).then(
            () => {
                if (mine()) this.finish(turn, "end", { elapsedTime: 0 });
            },
            () => {
                if (mine()) this.finish(turn, "error", { error: "synthesis-unavailable" });
            },
        );
    }

    message(turn, message) {
        const { utterance } = turn;
        switch (message?.type) {
            case "start":
                turn.started = true;
                fire(utterance, new SpeechSynthesisEvent("start", { utterance }));
                break;
            case "boundary":
                fire(
                    utterance,
                    new SpeechSynthesisEvent("boundary", {
                        utterance,
                        name: message.name ?? "word",
                        charIndex: message.charIndex ?? 0,
                        charLength: message.charLength ?? 0,
                        elapsedTime: message.elapsedTime ?? 0,
                    }),
                );
                break;
            case "pause":
            case "resume":
                fire(utterance, new SpeechSynthesisEvent(message.type, { utterance, elapsedTime: message.elapsedTime ?? 0 }));
                break;
            case "end":
                this.finish(turn, "end", { elapsedTime: message.elapsedTime ?? 0 });
                break;
            case "error":
                this.finish(turn, "error", { error: message.error ?? "synthesis-failed" });
                break;
            default:
                break;
        }
    }

    // The utterance is over: its last event, then the next in the queue.
    finish(turn, type, detail) {
        this.current = null;
        if (type === "end") fire(turn.utterance, new SpeechSynthesisEvent("end", { utterance: turn.utterance, ...detail }));
        else this.failed(turn.utterance, detail.error);
        if (!this.current && !this.isPaused) this.next();
    }

    failed(utterance, error) {
        fire(utterance, new SpeechSynthesisErrorEvent("error", { utterance, error }));
    }
}

// Puts the objects on `target` (the page's window), in place of the engine's own, which has no
// voices to speak with. Returns the synthesiser.
export function installSpeechSynthesis(target = globalThis, options = {}) {
    const synthesis = new LocalSpeechSynthesis(options);
    Object.defineProperty(target, "speechSynthesis", { value: synthesis, configurable: true, enumerable: true });
    for (const [name, value] of Object.entries({ SpeechSynthesisUtterance, SpeechSynthesisEvent, SpeechSynthesisErrorEvent })) {
        Object.defineProperty(target, name, { value, configurable: true, writable: true });
    }
    return synthesis;
}
