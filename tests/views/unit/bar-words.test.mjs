import assert from "node:assert/strict";
import { describe, test } from "node:test";

import {
    dominantSize,
    runLevel,
    scrollTarget,
    sentenceIndexes,
    sentenceRange,
    wordAt,
    wordFormats,
    wordTokens,
} from "../../../views/js/bar-words.js";

describe("words of the shown text", () => {
    test("tokens are runs of non-whitespace with UTF-16 offsets", () => {
        const text = "  Hi\tthere,\n😀 ok ";
        assert.deepEqual(wordTokens(text), [
            { text: "Hi", cs: 2, ce: 4 },
            { text: "there,", cs: 5, ce: 11 },
            { text: "😀", cs: 12, ce: 14 },
            { text: "ok", cs: 15, ce: 17 },
        ]);
        assert.deepEqual(wordTokens("   "), []);
    });

    test("an offset belongs to the last word starting at or before it", () => {
        const tokens = wordTokens("alpha beta  gamma delta");
        const cases = [
            [-1, -1],
            [0, 0],
            [4, 0],
            [5, 0],
            [6, 1],
            [11, 1],
            [12, 2],
            [18, 3],
            [500, 3],
        ];
        for (const [offset, index] of cases) assert.equal(wordAt(tokens, offset), index, `offset ${offset}`);
        assert.equal(wordAt([], 3), -1);
    });

    test("each word knows its sentence; the range covers the sentence of a word", () => {
        const text = "One two. Three four five!\n\nSix";
        const tokens = wordTokens(text);
        const sentences = sentenceIndexes(text, tokens);
        assert.deepEqual(sentences, [0, 0, 1, 1, 1, 2]);
        assert.deepEqual(sentenceRange(sentences, 3), [2, 5]);
        assert.deepEqual(sentenceRange(sentences, 0), [0, 2]);
        assert.deepEqual(sentenceRange(sentences, 5), [5, 6]);
        assert.deepEqual(sentenceRange(sentences, -1), [0, 0]);
    });
});

describe("formatting runs", () => {
    const run = (text, extra = {}) => ({ text, bold: false, italic: false, size: 11, heading: 0, ...extra });

    test("levels: headings capped at 3, else by size over the dominant size", () => {
        const cases = [
            [{ heading: 2, size: 11 }, 11, 2],
            [{ heading: 5, size: 11 }, 11, 3],
            [{ heading: 0, size: 17.6 }, 11, 1],
            [{ heading: 0, size: 14.3 }, 11, 2],
            [{ heading: 0, size: 12.32 }, 11, 3],
            [{ heading: 0, size: 12.3 }, 11, 0],
            [{ heading: 0, size: 0 }, 11, 0],
            [{ heading: 0, size: 30 }, 0, 0],
        ];
        for (const [r, dominant, level] of cases) assert.equal(runLevel(r, dominant), level, JSON.stringify([r, dominant]));
    });

    test("the dominant size is the one carried by the most characters, whitespace aside", () => {
        assert.equal(dominantSize([run("Big title", { size: 24 }), run("small   body text here", { size: 11 })]), 11);
        assert.equal(dominantSize([run("Big title here", { size: 24 }), run("a  \n  b", { size: 11 })]), 24);
        assert.equal(dominantSize([run("x", { size: 0 })]), 0);
    });

    test("words take the formatting of the run of their first matched character", () => {
        const text = "Title\n\nPlain and bold words, italics.";
        const runs = [
            run("Title\n", { size: 20 }),
            run("\nPlain and ", {}),
            run("bold", { bold: true }),
            run(" words, ", {}),
            run("italics.", { italic: true }),
        ];
        const formats = wordFormats(wordTokens(text), runs);
        assert.deepEqual(formats, [
            { bold: false, italic: false, level: 1 },
            { bold: false, italic: false, level: 0 },
            { bold: false, italic: false, level: 0 },
            { bold: true, italic: false, level: 0 },
            { bold: false, italic: false, level: 0 },
            { bold: false, italic: true, level: 0 },
        ]);
        assert.deepEqual(wordFormats(wordTokens(text), null), [null, null, null, null, null, null]);
    });

    test("matching looks at most 80 characters ahead, and a missed word leaves the cursor", () => {
        // The shown text lost a long stretch of the captured one: its last word is too far away.
        const far = `${"x".repeat(100)} tail`;
        const formats = wordFormats(wordTokens("head tail"), [run("head "), run(far, { bold: true })]);
        assert.deepEqual(formats[0], { bold: false, italic: false, level: 0 });
        assert.equal(formats[1], null);
        // A word that is not in the runs at all does not move the cursor past later words.
        const skipped = wordFormats(wordTokens("one zzz two"), [run("one "), run("two", { italic: true })]);
        assert.equal(skipped[1], null);
        assert.deepEqual(skipped[2], { bold: false, italic: true, level: 0 });
    });
});

describe("scrolling to the current word", () => {
    // Panel 200 px high, scrolled to 100: the visible part is 100 to 300.
    const cases = [
        ["well inside", 150, 170, null],
        ["just 8 px below the top", 108, 128, null],
        ["less than 8 px below the top", 107, 127, 51],
        ["above the view", 20, 40, 0],
        ["bottom 40 px above the view's bottom", 240, 260, null],
        ["bottom less than 40 px above the view's bottom", 245, 261, 189],
        ["below the view", 400, 420, 344],
    ];
    for (const [name, top, bottom, target] of cases) {
        test(name, () => assert.equal(scrollTarget(top, bottom, 100, 200), target));
    }
});
