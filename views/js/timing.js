// Timed words from character timings, and the loudness gain of a piece. Pure functions.

import { mapOffset } from "./text.js";

const LOOK_AHEAD = 8;

// Builds the timed words {cs, ce, start, end} of one piece from its alignment. `text` is the text
// the timings belong to; `map` (optional) maps its offsets back to the shown text (spoken
// substitutions); `offset` places the piece in the shown text.
export function timedWords(alignment, text, { map = null, offset = 0 } = {}) {
    const characters = alignment?.characters ?? [];
    const starts = alignment?.character_start_times_seconds ?? [];
    const ends = alignment?.character_end_times_seconds ?? [];
    const words = [];
    let open = null;
    let cursor = 0;
    const close = () => {
        if (open) words.push(open);
        open = null;
    };
    for (let i = 0; i < characters.length; i++) {
        const character = String(characters[i] ?? "");
        // Services drop or rewrite characters now and then: a character not found close ahead
        // is taken to stand at the cursor, so one mismatch cannot derail the rest.
        const found = character ? text.indexOf(character, cursor) : -1;
        const position = found >= 0 && found - cursor < LOOK_AHEAD ? found : cursor;
        cursor = position + 1;
        if (character === "" || /^\s+$/.test(character)) {
            close();
        } else if (open) {
            open.ce = position + 1;
            open.end = Number(ends[i]) || open.end;
        } else {
            open = {
                cs: position,
                ce: position + 1,
                start: Number(starts[i]) || 0,
                end: Number(ends[i]) || 0,
            };
        }
    }
    close();
    for (const word of words) {
        if (map) {
            const cs = mapOffset(map, word.cs);
            // A word inside a replacement ("for" of "for example") covers the whole written form.
            let end = word.ce;
            while (end < map.length - 1 && mapOffset(map, end) <= cs) end++;
            word.cs = cs;
            word.ce = Math.max(mapOffset(map, end), cs + 1);
        }
        word.cs += offset;
        word.ce += offset;
    }
    return words;
}

// Appends a piece's alignment arrays to those gathered so far (pieces of one stream are one
// recording: their times are positions in the joined audio).
export function appendAlignment(gathered, alignment) {
    const out = gathered ?? {
        characters: [],
        character_start_times_seconds: [],
        character_end_times_seconds: [],
    };
    if (!alignment) return out;
    out.characters.push(...(alignment.characters ?? []));
    out.character_start_times_seconds.push(...(alignment.character_start_times_seconds ?? []));
    out.character_end_times_seconds.push(...(alignment.character_end_times_seconds ?? []));
    return out;
}

// The gain that brings a piece to a common loudness: 0.11 over the root mean square of every 8th
// sample of all channels, kept within 0.4 and 3; 1 for silence or anything unmeasurable.
export function loudnessGain(channels) {
    let sum = 0;
    let count = 0;
    for (const samples of channels) {
        for (let i = 0; i < samples.length; i += 8) {
            sum += samples[i] * samples[i];
            count++;
        }
    }
    const rms = Math.sqrt(sum / count);
    if (!Number.isFinite(rms) || rms < 0.005) return 1;
    return Math.min(3, Math.max(0.4, 0.11 / rms));
}

// The index of the last timed word whose start offset lies at or before `position`, or -1.
export function wordAtOffset(words, position) {
    let found = -1;
    for (let i = 0; i < words.length && words[i].cs <= position; i++) found = i;
    return found;
}

// Highlight step: moves `index` forward while the next word has started at `position`.
export function advanceWord(words, index, position) {
    let next = index;
    while (next + 1 < words.length && words[next + 1].start <= position) next++;
    return next;
}

// How far the heard sound trails the element's clock, in element seconds.
export function latencyOffset(routed, baseLatency, outputLatency, rate) {
    if (!routed) return 0;
    const latency = Math.min(0.3, (Number(baseLatency) || 0) + (Number(outputLatency) || 0));
    return latency * rate;
}
