// Text work before speech: cleaning, spoken forms, sentences and the pieces a read is cut into.
// Pure functions only. Every offset and length counts UTF-16 code units, like the strings here.

const EMOJI = /[\p{Extended_Pictographic}\p{Regional_Indicator}\u{1F3FB}-\u{1F3FF}\uFE0F\u200D\u20E3]/gu;
const CLOSERS = `"'\u2019\u201D\u00BB\u203A)\\]`;

// Cleans captured text for reading: emoji out (when asked), line ends unified, words and lines that
// a layout broke joined again, sentences glued by a lost line break separated, spacing squeezed.
export function prepare(text, skipEmoji) {
    let s = String(text ?? "");
    if (skipEmoji) {
        s = s.replace(EMOJI, "");
        s = s.replace(/[ \t]{2,}/g, " ");
        s = s.replace(/^[ \t]+|[ \t]+$/gm, "");
    }
    s = s.replace(/\r\n|\r|\u2028|\u2029/g, "\n");
    s = s.replace(/[ \t]+\n/g, "\n");
    s = s.replace(/(\p{L})-\n(?=\p{Ll})/gu, "$1");
    // A lone break before a lower-case line is a soft wrap, unless that line is a list item ("a) ...").
    s = s.replace(/(?<!\n)\n(?=\p{Ll})(?![a-z][.)] )/gu, " ");
    s = s.replace(new RegExp(`(\\p{Ll}{2}[.!?][${CLOSERS}]?)(?=\\p{Lu}\\p{Ll}+[ ,;:])`, "gu"), "$1\n");
    s = s.replace(/\n{3,}/g, "\n\n");
    s = s.replace(/[ \t]+/g, " ");
    return s.trim();
}

const SUBSTITUTIONS = /(^[ \t]*[•◦▪‣·*\-–—][ \t]+)|\b(ctrl|cmd|esc)\b|\be\.g\./gim;
const SPOKEN = { ctrl: "Control", cmd: "Command", esc: "Escape" };

// Rewrites written forms that a voice would spell out. `map[i]` is the index in the original text
// that character i of the new text came from; one extra entry maps the end of the new text to the
// end of the original, so exclusive end offsets map too.
export function spokenSubstitutions(text) {
    const source = String(text ?? "");
    let out = "";
    const map = [];
    let last = 0;
    let changed = false;
    const keep = (from, to) => {
        out += source.slice(from, to);
        for (let i = from; i < to; i++) map.push(i);
    };
    for (const m of source.matchAll(SUBSTITUTIONS)) {
        keep(last, m.index);
        let replacement;
        if (m[1] !== undefined) replacement = "";
        else if (m[2] !== undefined) replacement = SPOKEN[m[2].toLowerCase()];
        else replacement = "for example";
        out += replacement;
        for (let i = 0; i < replacement.length; i++) map.push(m.index);
        last = m.index + m[0].length;
        changed = true;
    }
    keep(last, source.length);
    map.push(source.length);
    return { text: out, map, changed };
}

// Maps an offset of substituted text back to the original (clamped to the end entry).
export function mapOffset(map, position) {
    if (!map || map.length === 0) return position;
    return map[Math.min(Math.max(position, 0), map.length - 1)];
}

const SENTENCE_END = new RegExp(`[.!?]+[${CLOSERS}]*(?=\\s|$)|\\n+`, "g");

// Sentences with their offsets. A sentence's text carries its end marks but no surrounding
// whitespace; blank stretches are skipped.
export function splitSentences(text) {
    const sentences = [];
    const push = (from, to) => {
        const raw = text.slice(from, to);
        const lead = raw.length - raw.trimStart().length;
        const body = raw.trim();
        if (body) sentences.push({ text: body, offset: from + lead });
    };
    let start = 0;
    for (const m of text.matchAll(SENTENCE_END)) {
        const isBreak = m[0][0] === "\n";
        push(start, isBreak ? m.index : m.index + m[0].length);
        start = m.index + m[0].length;
    }
    push(start, text.length);
    return sentences;
}

// Cuts an over-long sentence into slices of at most n, preferring to cut just after a space when
// that keeps more than half of n.
function slices(sentence, n) {
    const out = [];
    const s = sentence.text;
    let pos = 0;
    while (s.length - pos > n) {
        let cut = pos + n;
        for (let i = pos + n - 1; i - pos > n / 2; i--) {
            if (/\s/.test(s[i])) {
                cut = i + 1;
                break;
            }
        }
        out.push({ text: s.slice(pos, cut), offset: sentence.offset + pos });
        pos = cut;
    }
    if (pos < s.length) out.push({ text: s.slice(pos), offset: sentence.offset + pos });
    return out;
}

// Packs whole sentences into chunks of at most n characters; each chunk is a stretch of the text.
export function pack(text, n) {
    const chunks = [];
    let current = null;
    const close = () => {
        if (current) chunks.push({ text: text.slice(current.from, current.to), offset: current.from });
        current = null;
    };
    for (const sentence of splitSentences(text)) {
        const end = sentence.offset + sentence.text.length;
        if (sentence.text.length > n) {
            close();
            chunks.push(...slices(sentence, n));
        } else if (current && end - current.from <= n) {
            current.to = end;
        } else {
            close();
            current = { from: sentence.offset, to: end };
        }
    }
    close();
    return chunks.filter((chunk) => chunk.text.trim() !== "");
}

export const FIRST_PIECE = 400;
const PIECE_SIZES = [700, 1500, 2400];
const TRANSLATED_PIECE_SIZES = [600, 1200, 1800];

// The pieces a read is synthesised in: a short first piece so the first words come quickly, then
// growing pieces that are fetched while earlier ones play.
export function planPieces(text, translating) {
    const sizes = translating ? TRANSLATED_PIECE_SIZES : PIECE_SIZES;
    const pieces = [];
    const first = splitSentences(text)[0];
    if (first) pieces.push(first.text.length <= FIRST_PIECE ? first : pack(text, FIRST_PIECE)[0]);
    if (pieces.length > 0) {
        let restStart = pieces[0].offset + pieces[0].text.length;
        for (let n = 1; text.slice(restStart).trim() !== ""; n++) {
            const size = sizes[Math.min(n - 1, sizes.length - 1)];
            const chunk = pack(text.slice(restStart), size)[0];
            if (!chunk) break;
            pieces.push({ text: chunk.text, offset: restStart + chunk.offset });
            restStart += chunk.offset + chunk.text.length;
        }
    }
    return pieces.length > 0 ? pieces : pack(text, sizes[sizes.length - 1]);
}

// Whether spoken substitutions apply: English (or unknown) text that is not translated.
export function substitutionsApply(spokenLanguage, translating) {
    return !translating && (!spokenLanguage || spokenLanguage === "en");
}

// The first piece's text as the early synthesis sends it.
export function firstPieceForSpeculation(text, spokenLanguage) {
    const first = planPieces(text, false)[0];
    if (!first) return "";
    return substitutionsApply(spokenLanguage, false) ? spokenSubstitutions(first.text).text : first.text;
}

// Number of whitespace-separated words.
export function countWords(text) {
    const words = String(text ?? "").trim().split(/\s+/);
    return words[0] === "" ? 0 : words.length;
}
