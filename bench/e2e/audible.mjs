// What the user hears and when: keys pressed through a long-lived XTest process that reports
// the moment each event reached the X server, and the sound server's null sink recorded through
// its monitor, so that a read's first audible sample can be timed from the key release.
import { spawn } from "node:child_process";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";

import { sleep } from "../../tests/env/desktop.mjs";

const HERE = path.dirname(fileURLToPath(import.meta.url));

export class KeyPresser {
    constructor() {
        this.child = spawn("python3", [path.join(HERE, "xtest_keys.py")], { stdio: ["pipe", "pipe", "inherit"] });
        this.answers = readline.createInterface({ input: this.child.stdout })[Symbol.asyncIterator]();
    }

    // The wall-clock time (ms) at which the event was in the X server.
    async send(direction, key) {
        this.child.stdin.write(`${direction} ${key}\n`);
        const { value, done } = await this.answers.next();
        const time = Number(value);
        if (done || !Number.isFinite(time)) throw new Error(`xtest_keys: ${direction} ${key} failed`);
        return time;
    }

    // Presses the keys in order, holds them, releases them in reverse; the time of the last
    // release, which is when a chord fires.
    async chord(holdMs, ...keys) {
        for (const key of keys) {
            await this.send("down", key);
            await sleep(40);
        }
        await sleep(holdMs);
        let released = 0;
        for (const key of [...keys].reverse()) {
            released = await this.send("up", key);
            if (key !== keys[0]) await sleep(20);
        }
        return released;
    }

    stop() {
        this.child.stdin.end();
        this.child.kill();
    }
}

// Records a sink's monitor as 16-bit mono samples. The monitor of a null sink runs on the
// sound server's clock whether or not anything plays, so sample n was rendered at
// anchor + n / rate; the anchor is the earliest that any chunk's arrival allows (a chunk cannot
// arrive before its last sample was rendered), which takes the least-delayed chunk as the truth.
export class SinkRecorder {
    static RATE = 48000;

    constructor(serverAddress, sink) {
        this.samples = [];
        this.total = 0;
        this.anchor = Infinity;
        this.child = spawn(
            "parec",
            [`--device=${sink}.monitor`, "--raw", "--format=s16le", `--rate=${SinkRecorder.RATE}`, "--channels=1", "--latency-msec=5"],
            { env: { ...process.env, PULSE_SERVER: serverAddress }, stdio: ["ignore", "pipe", "inherit"] },
        );
        let carry = Buffer.alloc(0);
        this.child.stdout.on("data", (chunk) => {
            const arrived = Date.now();
            const bytes = carry.length ? Buffer.concat([carry, chunk]) : chunk;
            const whole = bytes.length - (bytes.length % 2);
            carry = bytes.subarray(whole);
            const block = new Int16Array(whole / 2);
            for (let i = 0; i < block.length; i++) block[i] = bytes.readInt16LE(i * 2);
            this.samples.push({ first: this.total, block });
            this.total += block.length;
            this.anchor = Math.min(this.anchor, arrived - (this.total / SinkRecorder.RATE) * 1000);
        });
    }

    // Waits until the monitor delivers samples (the recording has started).
    async started(limitMs = 5000) {
        const deadline = Date.now() + limitMs;
        while (this.total < SinkRecorder.RATE / 10) {
            if (Date.now() > deadline) throw new Error("the sink's monitor delivers no samples");
            await sleep(20);
        }
    }

    timeOf(sample) {
        return this.anchor + (sample / SinkRecorder.RATE) * 1000;
    }

    // The wall-clock time (ms) of the first sample after `since` whose magnitude passes the
    // threshold (about -50 dBFS), or null when none has been recorded by `limitMs` after it.
    async firstSoundAfter(since, limitMs = 10000, threshold = 100) {
        const deadline = since + limitMs;
        let from = 0;
        for (;;) {
            for (; from < this.samples.length; from++) {
                const { first, block } = this.samples[from];
                if (this.timeOf(first + block.length) < since) continue;
                for (let i = 0; i < block.length; i++) {
                    const time = this.timeOf(first + i);
                    if (time >= since && Math.abs(block[i]) >= threshold) return time;
                }
            }
            if (Date.now() > deadline) return null;
            await sleep(20);
        }
    }

    // Drops what was recorded before `time`, to keep memory flat over a long run.
    forgetBefore(time) {
        while (this.samples.length > 1) {
            const { first, block } = this.samples[0];
            if (this.timeOf(first + block.length) >= time) break;
            this.samples.shift();
        }
    }

    stop() {
        this.child.kill();
    }
}

// The p-th percentile of `values` (nearest rank); NaN when there are none.
export function percentile(values, p) {
    if (values.length === 0) return NaN;
    const sorted = [...values].sort((a, b) => a - b);
    return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

export const fixed = (n, digits = 0) => (Number.isFinite(n) ? n.toFixed(digits) : "n/a");
