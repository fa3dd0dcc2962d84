// The view's audio context, the gain stage an audio element is routed through, loudness
// measurement, and the start-up check of the audio output.

import { loudnessGain } from "./timing.js";

let context = null;

// The shared audio context, created on first use. Browsers may start it suspended: any pointer or
// key press in the view resumes it.
export function audioContext() {
    if (context) return context;
    context = new AudioContext();
    const wake = () => {
        if (context.state === "suspended") context.resume().catch(() => {});
    };
    window.addEventListener("pointerdown", wake, true);
    window.addEventListener("keydown", wake, true);
    return context;
}

export function contextState() {
    return context ? context.state : "none";
}

// A running context renders silence a hundred times a second, in this page and in the engine's
// audio process, so an idle view suspends it: a moment after the last read ends, and it is
// woken again when a read is coming (a chord held, a read started) and before any element that
// is routed through it plays.
export const SUSPEND_AFTER_MS = 2000;
let idleTimer = null;
let reading = false;

// Resumes the context, if there is one; resolves once it runs (or cannot).
export function wakeAudio() {
    clearTimeout(idleTimer);
    idleTimer = null;
    if (!context || context.state === "running" || context.state === "closed") return Promise.resolve();
    return context.resume().catch(() => {});
}

// Whether the view is reading aloud (its reads start and end here): while it is, nothing
// suspends the context.
export function audioInUse(inUse) {
    reading = inUse;
    if (inUse) wakeAudio();
    else audioIdle();
}

// Nothing needs the output now: unless the view is reading or a read starts within
// SUSPEND_AFTER_MS, the context is suspended.
export function audioIdle() {
    clearTimeout(idleTimer);
    idleTimer = null;
    if (!context || reading) return;
    idleTimer = setTimeout(() => {
        idleTimer = null;
        if (reading) return;
        if (context.state === "running") context.suspend().catch(() => {});
        // The reads' audio and media buffers are garbage now, which the engine otherwise keeps
        // for a long while; the program exposes the collector to its own pages.
        globalThis.gc?.();
    }, SUSPEND_AFTER_MS);
}

// Routes one audio element through a gain node. The first play while the context runs connects
// it for good; a play while the context does not run resumes it and goes unrouted.
export class GainStage {
    constructor(element) {
        this.element = element;
        this.routed = false;
        this.source = null;
        this.node = null;
    }

    // Resolves when the element may play: an element routed through the context is silent
    // until the context runs again.
    beforePlay() {
        if (this.routed) return wakeAudio();
        let ctx;
        try {
            ctx = audioContext();
        } catch {
            return Promise.resolve();
        }
        if (ctx.state !== "running") {
            ctx.resume().catch(() => {});
            return Promise.resolve();
        }
        try {
            this.source = ctx.createMediaElementSource(this.element);
            this.node = ctx.createGain();
            this.source.connect(this.node).connect(ctx.destination);
            this.element.volume = 1;
            this.routed = true;
        } catch {
            this.node = null;
        }
        return Promise.resolve();
    }

    // Takes the element out of the context for good, once its read is over: nodes still connected
    // to the output are never collected, and the context renders each of them, silent or not,
    // for as long as it runs.
    release() {
        if (!this.routed) return;
        this.source.disconnect();
        this.node.disconnect();
        this.source = null;
        this.node = null;
        this.routed = false;
    }

    apply(gain) {
        if (this.routed && this.node) {
            this.node.gain.setTargetAtTime(gain, context.currentTime, 0.02);
        } else {
            this.element.volume = Math.min(1, gain);
        }
    }

    // Seconds by which the heard sound trails the element's clock, before speed scaling.
    latency() {
        if (!this.routed || !context) return { base: 0, output: 0 };
        return { base: context.baseLatency || 0, output: context.outputLatency || 0 };
    }
}

// The gain of an MP3 piece; 1 when it cannot be decoded.
export async function measureGain(bytes) {
    try {
        const copy = bytes.slice().buffer;
        const buffer = await audioContext().decodeAudioData(copy);
        const channels = [];
        for (let c = 0; c < buffer.numberOfChannels; c++) channels.push(buffer.getChannelData(c));
        return loudnessGain(channels);
    } catch {
        return 1;
    }
}

export function base64ToBytes(text) {
    const binary = atob(text);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes;
}

export function joinBytes(parts) {
    const out = new Uint8Array(parts.reduce((sum, part) => sum + part.length, 0));
    let at = 0;
    for (const part of parts) {
        out.set(part, at);
        at += part.length;
    }
    return out;
}

export function canStreamMpeg() {
    return typeof MediaSource !== "undefined" && MediaSource.isTypeSupported("audio/mpeg");
}

// A quiet test tone as a 16-bit mono PCM WAV file: 0.25 s of 440 Hz at amplitude 0.2, 22 050 Hz,
// faded in and out linearly over 441 samples so it does not click.
export function toneWav() {
    const rate = 22050;
    const count = Math.round(rate * 0.25);
    const fade = 441;
    const bytes = new Uint8Array(44 + count * 2);
    const view = new DataView(bytes.buffer);
    const text = (at, s) => [...s].forEach((ch, i) => view.setUint8(at + i, ch.charCodeAt(0)));
    text(0, "RIFF");
    view.setUint32(4, 36 + count * 2, true);
    text(8, "WAVE");
    text(12, "fmt ");
    view.setUint32(16, 16, true);
    view.setUint16(20, 1, true);
    view.setUint16(22, 1, true);
    view.setUint32(24, rate, true);
    view.setUint32(28, rate * 2, true);
    view.setUint16(32, 2, true);
    view.setUint16(34, 16, true);
    text(36, "data");
    view.setUint32(40, count * 2, true);
    for (let i = 0; i < count; i++) {
        const envelope = Math.min(1, i / fade, (count - 1 - i) / fade);
        const sample = 0.2 * envelope * Math.sin((2 * Math.PI * 440 * i) / rate);
        view.setInt16(44 + i * 2, Math.round(sample * 32767), true);
    }
    return bytes;
}

// Checks once, at view start, that audio can play here, and says what it found in the log.
export async function audioCheck(log) {
    let ctx;
    try {
        ctx = audioContext();
    } catch {
        log("audio context unavailable");
        return;
    }
    if (ctx.state !== "running") await ctx.resume().catch(() => {});
    log(`audio context ${ctx.state}, streamed first chunk ${canStreamMpeg() ? "available" : "unavailable"}`);
    const url = URL.createObjectURL(new Blob([toneWav()], { type: "audio/wav" }));
    const element = new Audio(url);
    element.volume = 0.0001;
    try {
        await element.play();
    } catch (error) {
        URL.revokeObjectURL(url);
        log(`audio selftest BLOCKED: ${error?.message ?? error}`);
        return;
    }
    const t0 = element.currentTime;
    await new Promise((resolve) => setTimeout(resolve, 400));
    const state = element.currentTime > t0 || element.ended ? "advancing" : "STALLED";
    log(
        `audio selftest ${state} t=${element.currentTime.toFixed(2)} ctx=${contextState()} ` +
            `readyState=${element.readyState} err=${element.error?.code ?? 0}`,
    );
    URL.revokeObjectURL(url);
    audioIdle();
}
