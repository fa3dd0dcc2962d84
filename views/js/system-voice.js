// The system voice player: the web view's own speech synthesis, for reads without the network.

import { pack } from "./text.js";

export const SYSTEM_CHUNK = 1200;
const QUALITY = ["natural", "neural", "premium", "enhanced"];
const FAVOURITES = ["aria", "jenny", "guy", "samantha", "ava", "zoe"];

export function scoreVoice(voice, webVoice, language = "en-US") {
    const name = String(voice.name ?? "");
    const lower = name.toLowerCase();
    let score = 0;
    if (webVoice && name === webVoice) score += 1000;
    if (QUALITY.some((word) => lower.includes(word))) score += 100;
    if (FAVOURITES.some((word) => lower.includes(word))) score += 20;
    const lang = String(voice.lang ?? "");
    if (lang.toLowerCase() === language.toLowerCase()) score += 10;
    else if (lang.slice(0, 2).toLowerCase() === language.slice(0, 2).toLowerCase()) score += 5;
    if (voice.localService) score += 1;
    return score;
}

export function pickVoice(voices, webVoice, language = "en-US") {
    let best = null;
    let bestScore = -1;
    for (const voice of voices ?? []) {
        const score = scoreVoice(voice, webVoice, language);
        if (score > bestScore) {
            best = voice;
            bestScore = score;
        }
    }
    return best;
}

// Length of the word that starts at `index` (up to the next whitespace).
function wordLength(text, index) {
    const rest = text.slice(index);
    const match = rest.match(/^\S+/);
    return match ? match[0].length : 0;
}

const noop = () => {};

// deps: {synth, Utterance, language}; the browser's own by default.
export class SystemVoicePlayer {
    constructor(text, options, callbacks, deps = {}) {
        this.synth = deps.synth ?? globalThis.speechSynthesis;
        this.Utterance = deps.Utterance ?? globalThis.SpeechSynthesisUtterance;
        this.language = deps.language ?? (globalThis.navigator?.language || "en-US");
        this.cb = { onText: noop, onWord: noop, onStart: noop, onLoading: noop, onEnd: noop, onError: noop, ...callbacks };
        this.rate = options.rate ?? 1;
        this.webVoice = options.voice ?? "";
        this.chunks = pack(text, SYSTEM_CHUNK);
        this.stopped = false;
        this.started = false;
        this.token = 0;
        this.chunkIndex = 0;
        this.lastWord = null;
    }

    begin(startAt = null) {
        this.synth.cancel();
        if (startAt === null || startAt === undefined) this.speak(0, 0);
        else this.speakAt(startAt);
    }

    chunkFor(position) {
        let found = 0;
        this.chunks.forEach((chunk, i) => {
            if (chunk.offset <= position) found = i;
        });
        return found;
    }

    speakAt(position) {
        const i = this.chunkFor(position);
        const within = Math.max(0, Math.min(position - this.chunks[i].offset, this.chunks[i].text.length));
        this.speak(i, within);
    }

    speak(i, within) {
        const token = ++this.token;
        if (this.stopped) return;
        while (i < this.chunks.length && !this.chunks[i].text.slice(within).trim()) {
            i++;
            within = 0;
        }
        if (i >= this.chunks.length) {
            this.cb.onEnd();
            return;
        }
        this.chunkIndex = i;
        const chunk = this.chunks[i];
        const remaining = chunk.text.slice(within);
        const base = chunk.offset + within;
        const utterance = new this.Utterance(remaining);
        utterance.rate = this.rate;
        const voice = pickVoice(this.synth.getVoices?.() ?? [], this.webVoice, this.language);
        if (voice) {
            utterance.voice = voice;
            utterance.lang = voice.lang;
        }
        const current = () => token === this.token && !this.stopped;
        utterance.onstart = () => {
            if (!current() || this.started) return;
            this.started = true;
            this.cb.onStart();
        };
        utterance.onboundary = (event) => {
            if (!current() || event.name !== "word") return;
            const length = event.charLength || wordLength(remaining, event.charIndex);
            const cs = base + event.charIndex;
            this.lastWord = cs;
            this.cb.onWord(cs, cs + length);
        };
        utterance.onend = () => {
            if (current()) this.speak(i + 1, 0);
        };
        utterance.onerror = (event) => {
            if (!current()) return;
            if (event.error === "interrupted" || event.error === "canceled") return;
            this.stopped = true;
            this.cb.onError(`Speech error: ${event.error}`);
        };
        this.synth.speak(utterance);
    }

    pause() {
        this.synth.pause();
    }

    resume() {
        this.synth.resume();
    }

    setRate(rate) {
        this.rate = rate;
        if (this.stopped) return;
        const at = this.lastWord ?? this.chunks[this.chunkIndex]?.offset;
        if (at === undefined) return;
        this.token++;
        this.synth.cancel();
        this.speakAt(at);
    }

    seek(position) {
        if (this.stopped || this.chunks.length === 0) return false;
        this.token++;
        this.synth.cancel();
        this.lastWord = position;
        this.speakAt(position);
        return true;
    }

    stop() {
        this.stopped = true;
        this.token++;
        this.synth.cancel();
    }
}

export function speakSystem(text, options, callbacks, deps) {
    const player = new SystemVoicePlayer(text, options, callbacks, deps);
    player.begin(options.startAt);
    return {
        pause: () => player.pause(),
        resume: () => player.resume(),
        stop: () => player.stop(),
        setRate: (rate) => player.setRate(rate),
        seek: (position) => player.seek(position),
    };
}
