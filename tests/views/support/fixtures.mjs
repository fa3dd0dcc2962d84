// Speech fixtures made on the spot: espeak-ng speaks each text, LAME encodes it the way the speech
// services send pieces (no Xing/Info header, so pieces can be appended), and the character
// timings are spread over the spoken duration.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

function wavSeconds(file) {
    const bytes = fs.readFileSync(file);
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    const rate = view.getUint32(24, true);
    const channels = view.getUint16(22, true);
    const bits = view.getUint16(34, true);
    let at = 12;
    while (at + 8 <= bytes.length) {
        const id = bytes.toString("ascii", at, at + 4);
        const size = view.getUint32(at + 4, true);
        if (id === "data") return Math.min(size, bytes.length - at - 8) / (rate * channels * (bits / 8));
        at += 8 + size;
    }
    throw new Error(`no audio data in ${file}`);
}

// Character timings spread evenly over the spoken time, with the encoder's delay in front.
function alignmentFor(text, seconds) {
    const characters = [...text];
    const delay = 0.05;
    const step = seconds / characters.length;
    const round = (t) => Math.round(t * 1000) / 1000;
    return {
        characters,
        character_start_times_seconds: characters.map((_, i) => round(delay + i * step)),
        character_end_times_seconds: characters.map((_, i) => round(delay + (i + 1) * step)),
    };
}

// texts: {name: text}. Returns {dir, manifest: {name: {file, text, seconds, alignment}}}.
export function makeFixtures(texts) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), "views-fixtures-"));
    const manifest = {};
    for (const [name, text] of Object.entries(texts)) {
        const wav = path.join(dir, `${name}.wav`);
        const mp3 = path.join(dir, `${name}.mp3`);
        execFileSync("espeak-ng", ["-s", "170", "-w", wav, text]);
        execFileSync("lame", ["--quiet", "-t", "-m", "m", "-b", "64", "--resample", "22.05", wav, mp3]);
        const seconds = wavSeconds(wav);
        manifest[name] = { file: `${name}.mp3`, text, seconds, alignment: alignmentFor(text, seconds) };
    }
    fs.writeFileSync(path.join(dir, "manifest.json"), JSON.stringify(manifest));
    return { dir, manifest, remove: () => fs.rmSync(dir, { recursive: true, force: true }) };
}
