// The bar's panel as data: the words of the shown text, the sentence each belongs to, the
// formatting each takes from the captured runs, and where the panel scrolls. Pure functions;
// offsets count UTF-16 code units.

import { splitSentences } from "./text.js";

// Maximal runs of non-whitespace: {text, cs, ce} with ce exclusive.
export function wordTokens(text) {
    const tokens = [];
    for (const m of String(text ?? "").matchAll(/\S+/g)) {
        tokens.push({ text: m[0], cs: m.index, ce: m.index + m[0].length });
    }
    return tokens;
}

// The index of the last token whose start is at or before `offset`, or -1 (binary search).
export function wordAt(tokens, offset) {
    let lo = 0;
    let hi = tokens.length - 1;
    let found = -1;
    while (lo <= hi) {
        const mid = (lo + hi) >> 1;
        if (tokens[mid].cs <= offset) {
            found = mid;
            lo = mid + 1;
        } else {
            hi = mid - 1;
        }
    }
    return found;
}

// For each token, the index of its sentence: the last sentence starting at or before it.
export function sentenceIndexes(text, tokens) {
    const starts = splitSentences(String(text ?? "")).map((sentence) => sentence.offset);
    const out = [];
    let s = -1;
    for (const token of tokens) {
        while (s + 1 < starts.length && starts[s + 1] <= token.cs) s++;
        out.push(Math.max(s, 0));
    }
    return out;
}

// The range [from, to) of tokens that share the sentence of token `word`; empty for no word.
export function sentenceRange(sentences, word) {
    if (word < 0 || word >= sentences.length) return [0, 0];
    let from = word;
    let to = word + 1;
    while (from > 0 && sentences[from - 1] === sentences[word]) from--;
    while (to < sentences.length && sentences[to] === sentences[word]) to++;
    return [from, to];
}

const MATCH_WINDOW = 80;

// A run's heading level: its own (at most 3), else one read from how much larger than the body
// text it is set.
export function runLevel(run, dominant) {
    const heading = Number(run.heading) || 0;
    if (heading > 0) return Math.min(heading, 3);
    const size = Number(run.size) || 0;
    if (!size || !dominant) return 0;
    const ratio = size / dominant;
    if (ratio >= 1.6) return 1;
    if (ratio >= 1.3) return 2;
    if (ratio >= 1.12) return 3;
    return 0;
}

// The size carried by the most non-whitespace characters, or 0.
export function dominantSize(runs) {
    const weight = new Map();
    for (const run of runs) {
        const size = Number(run.size) || 0;
        if (!size) continue;
        const count = String(run.text ?? "").replace(/\s/g, "").length;
        weight.set(size, (weight.get(size) ?? 0) + count);
    }
    let best = 0;
    let bestCount = 0;
    for (const [size, count] of weight) {
        if (count > bestCount) {
            best = size;
            bestCount = count;
        }
    }
    return best;
}

// Formatting of each token, {bold, italic, level}, or null for an unformatted word. Each word's
// characters are looked for in order among the runs' characters, at most 80 places ahead of a
// cursor that moves past every match; the run of the first matched character formats the word.
export function wordFormats(tokens, runs) {
    const out = tokens.map(() => null);
    if (!Array.isArray(runs) || runs.length === 0) return out;
    const chars = [];
    const owner = [];
    runs.forEach((run, r) => {
        const text = String(run?.text ?? "");
        for (let k = 0; k < text.length; k++) {
            if (/\s/.test(text[k])) continue;
            chars.push(text[k]);
            owner.push(r);
        }
    });
    const dominant = dominantSize(runs);
    const levels = runs.map((run) => runLevel(run ?? {}, dominant));
    let cursor = 0;
    tokens.forEach((token, w) => {
        let first = -1;
        for (let k = 0; k < token.text.length; k++) {
            const limit = Math.min(chars.length, cursor + MATCH_WINDOW);
            for (let p = cursor; p < limit; p++) {
                if (chars[p] === token.text[k]) {
                    if (first < 0) first = owner[p];
                    cursor = p + 1;
                    break;
                }
            }
        }
        if (first >= 0) {
            const run = runs[first] ?? {};
            out[w] = { bold: !!run.bold, italic: !!run.italic, level: levels[first] };
        }
    });
    return out;
}

export const SCROLL_TOP_MARGIN = 8;
export const SCROLL_BOTTOM_MARGIN = 40;
export const SCROLL_LEAD = 56;

// Where the panel scrolls to when the current word lies at [top, bottom) of its content: null to
// stay, else the new scroll offset that puts the word 56 px below the visible top.
export function scrollTarget(top, bottom, scrollTop, viewHeight) {
    const nearTop = top - scrollTop < SCROLL_TOP_MARGIN;
    const nearBottom = scrollTop + viewHeight - bottom < SCROLL_BOTTOM_MARGIN;
    if (!nearTop && !nearBottom) return null;
    return Math.max(0, top - SCROLL_LEAD);
}
