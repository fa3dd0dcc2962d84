// Other applications' sound while the bar reads: with "duckAudio" on, music playing in another
// process (paplay on the session's sound server) is muted for the read and unmuted after it, the
// program's own voice never is, and a program killed mid-read gives the sound back when it next
// starts.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { Product, chord, resetWatch, tempDir, until, watched } from "./desktop.mjs";

const READ_LIMIT_MS = 60000;
const TEXT =
    "The river ran slowly past the old mill, and the children sat on the wall to watch the boats " +
    "go by, counting the sails and waving to the sailors until the sun went down behind the hills.";

let product;
let music;
let musicDir;

// A quiet tone long enough to outlast the tests, as 16-bit mono PCM in a WAV file.
function writeTone(file, seconds = 240, rate = 8000) {
    const samples = seconds * rate;
    const data = Buffer.alloc(samples * 2);
    for (let i = 0; i < samples; i++) data.writeInt16LE(Math.round(3000 * Math.sin((2 * Math.PI * 330 * i) / rate)), i * 2);
    const header = Buffer.alloc(44);
    header.write("RIFF", 0);
    header.writeUInt32LE(36 + data.length, 4);
    header.write("WAVEfmt ", 8);
    header.writeUInt32LE(16, 16);
    header.writeUInt16LE(1, 20);
    header.writeUInt16LE(1, 22);
    header.writeUInt32LE(rate, 24);
    header.writeUInt32LE(rate * 2, 28);
    header.writeUInt16LE(2, 32);
    header.writeUInt16LE(16, 34);
    header.write("data", 36);
    header.writeUInt32LE(data.length, 40);
    fs.writeFileSync(file, Buffer.concat([header, data]));
}

// The server's playback streams: index, owning process and mute state.
function streams(sound) {
    return sound
        .pactl("list", "sink-inputs")
        .split(/^Sink Input #/m)
        .slice(1)
        .map((block) => ({
            index: Number(block.split("\n")[0]),
            pid: Number(/application\.process\.id = "(\d+)"/.exec(block)?.[1] ?? 0),
            muted: /^\s*Mute: yes/m.test(block),
        }));
}

const musicStream = () => streams(product.sound).find((s) => s.pid === music.pid);

async function musicMuted(muted, why) {
    await until(why, () => musicStream()?.muted === muted, 10000);
}

before(async () => {
    product = await Product.start({ settings: { autoHide: false, duckAudio: true } });
    musicDir = tempDir("music");
    const tone = path.join(musicDir, "tone.wav");
    writeTone(tone);
    music = spawn("paplay", ["--client-name=music", tone], {
        env: { ...process.env, PULSE_SERVER: product.sound.address },
        stdio: "ignore",
    });
    await until("the music playing", () => musicStream() !== undefined, 10000);
    assert.equal(musicStream().muted, false);
});

after(async () => {
    music?.kill();
    await product?.stop();
    if (musicDir) fs.rmSync(musicDir, { recursive: true, force: true });
});

function play(name) {
    return spawn("paplay", [`--client-name=${name}`, path.join(musicDir, "tone.wav")], {
        env: { ...process.env, PULSE_SERVER: product.sound.address },
        stdio: "ignore",
    });
}

const streamOf = (child) => streams(product.sound).find((s) => s.pid === child.pid);

test("a read mutes the music and a video started during it, leaves alone what the user muted and the program's own voice, and unmutes only what it muted", async () => {
    const { bar, program } = product;
    const userMuted = play("muted by the user");
    let video;
    try {
        await until("the user's stream", () => streamOf(userMuted) !== undefined, 10000);
        product.sound.pactl("set-sink-input-mute", String(streamOf(userMuted).index), "1");
        await until("the user's mute", () => streamOf(userMuted).muted, 10000);
        await product.withTextApp(["--text", TEXT, "--select", "0", String(TEXT.length)], async () => {
            await resetWatch(bar);
            const logStart = program.log().length;
            await chord("Control_L", "Alt_L");
            await musicMuted(true, "the music muted while the bar reads");
            video = play("video");
            await until("the video muted within a pass", () => streamOf(video)?.muted === true, 5000);
            // The voice plays from the program's process: its stream is there and sounding.
            const own = streams(product.sound).filter((s) => s.pid === program.child.process.pid);
            assert.ok(own.length > 0, "the program's own stream is on the server");
            assert.ok(own.every((s) => !s.muted), "the program's own stream is not muted");
            assert.notEqual((await watched(bar)).statuses.at(-1), "Done", "still reading");

            await until("the read's end", async () => (await watched(bar)).statuses.at(-1) === "Done", READ_LIMIT_MS);
            await musicMuted(false, "the music unmuted after the read");
            await until("the video unmuted", () => streamOf(video)?.muted === false, 10000);
            assert.equal(streamOf(userMuted).muted, true, "the user's mute stays");
            const lines = program.linesSince(logStart);
            for (const expected of [
                "ducking: muted 1 other audio sessions",
                "ducking: muted 1 more sessions mid-read",
                "ducking: restored 2 sessions",
            ]) {
                assert.ok(lines.some((l) => l.endsWith(expected)), `${expected}\n${lines.join("\n")}`);
            }
        });
    } finally {
        userMuted.kill();
        video?.kill();
    }
});

test("a program killed mid-read gives the music back when it starts again", async () => {
    const { program } = product;
    await product.withTextApp(["--text", TEXT, "--select", "0", String(TEXT.length)], async () => {
        await resetWatch(product.bar);
        await chord("Control_L", "Alt_L");
        await musicMuted(true, "the music muted while the bar reads");
    });
    await program.browser?.close().catch(() => {});
    program.child.process.kill("SIGKILL");
    await program.child.exited;
    assert.equal(musicStream().muted, true, "nothing restored it: the program died");

    const logStart = program.log().length;
    await program.run([]);
    product.bar = await program.page("bar");
    await musicMuted(false, "the music unmuted by the next start");
    const lines = program.linesSince(logStart);
    assert.ok(lines.some((l) => l.endsWith("ducking: restored 1 sessions left muted by the previous run")), lines.join("\n"));
});
