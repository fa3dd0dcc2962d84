import assert from "node:assert/strict";
import { describe, test } from "node:test";

import {
    firstPieceForSpeculation,
    pack,
    planPieces,
    prepare,
    splitSentences,
    spokenSubstitutions,
} from "../../../views/js/text.js";

describe("prepare", () => {
    const cases = [
        ["line ends unified, spaces before them dropped", "One  \r\nTwo\rThree\u2028Four\u2029Five", "One\nTwo\nThree\nFour\nFive", false],
        ["hyphenated word joined across a line end", "a beauti-\nful day", "a beautiful day", false],
        ["hyphen kept before a capital", "Jean-\nPaul", "Jean-\nPaul", false],
        ["soft wrap before a lower-case line joined", "It was a\nlong day", "It was a long day", false],
        ["list items keep their line", "Steps:\na) open it\nb) close it", "Steps:\na) open it\nb) close it", false],
        ["a paragraph break is kept", "End.\n\nnext part", "End.\n\nnext part", false],
        ["glued sentence end separated", "It ended here.Then they left", "It ended here.\nThen they left", false],
        ["glued end with a closing quote", 'he said "yes."Then, later', 'he said "yes."\nThen, later', false],
        ["abbreviations with capitals are left alone", "see U.S.Army files", "see U.S.Army files", false],
        ["three or more breaks squeezed to two", "a\n\n\n\nB", "a\n\nB", false],
        ["tabs and runs of spaces squeezed, trimmed", "  \tone\t\ttwo   three  ", "one two three", false],
        ["emoji removed with their joiners and modifiers", "Go 👍🏽 now 👨‍👩‍👧 ok 1️⃣ 🇩🇪!", "Go now ok 1 !", true],
        ["emoji kept when not skipping", "Go 👍 now", "Go 👍 now", false],
        ["lines stripped after emoji removal", "🎉 Party\nTime 🎉", "Party\nTime", true],
    ];
    for (const [name, input, expected, skipEmoji] of cases) {
        test(name, () => assert.equal(prepare(input, skipEmoji), expected));
    }
});

describe("spoken substitutions", () => {
    test("written forms become spoken ones and the map points back to what is shown", () => {
        const shown = "Press Ctrl+S, e.g. now.";
        const spoken = spokenSubstitutions(shown);
        assert.equal(spoken.text, "Press Control+S, for example now.");
        assert.equal(spoken.changed, true);
        assert.equal(spoken.map.length, spoken.text.length + 1);
        // Every character of a replacement points at the start of what it replaced.
        const control = spoken.text.indexOf("Control");
        for (let i = control; i < control + 7; i++) assert.equal(spoken.map[i], shown.indexOf("Ctrl"));
        const example = spoken.text.indexOf("for example");
        assert.equal(spoken.map[example + 10], shown.indexOf("e.g."));
        // Unchanged characters keep their own index.
        assert.equal(shown[spoken.map[spoken.text.indexOf("now")]], "n");
        assert.equal(spoken.map[spoken.text.length], shown.length);
    });

    const cases = [
        ["case-insensitive words", "CMD and Esc", "Command and Escape"],
        ["only whole words", "ctrlx escape cmdlet", "ctrlx escape cmdlet"],
        ["bullets at line starts removed", "• one\n  - two\n* three\nnot - this", "one\ntwo\nthree\nnot - this"],
        ["nothing to change", "plain text", "plain text"],
    ];
    for (const [name, input, expected] of cases) {
        test(name, () => {
            const spoken = spokenSubstitutions(input);
            assert.equal(spoken.text, expected);
            assert.equal(spoken.changed, input !== expected);
        });
    }
});

describe("sentence split", () => {
    const cases = [
        ["ends with marks, closers and whitespace", 'One. "Two?" (Three!) four', ["One.", '"Two?"', "(Three!)", "four"]],
        ["line breaks end sentences", "Title\nBody text\n\nMore", ["Title", "Body text", "More"]],
        ["marks inside words do not end one", "Version 2.5 is out...  Really", ["Version 2.5 is out...", "Really"]],
        ["blank text has none", " \n\n ", []],
    ];
    for (const [name, input, expected] of cases) {
        test(name, () => {
            const sentences = splitSentences(input);
            assert.deepEqual(sentences.map((s) => s.text), expected);
            for (const s of sentences) assert.equal(input.slice(s.offset, s.offset + s.text.length), s.text);
        });
    }
});

const words = (n, word = "word") => Array.from({ length: n }, () => word).join(" ");

describe("packing", () => {
    test("sentences join while the chunk stays within the limit", () => {
        const text = "Aaaa aaaa. Bbbb bbbb. Cccc cccc.";
        assert.deepEqual(pack(text, 21), [
            { text: "Aaaa aaaa. Bbbb bbbb.", offset: 0 },
            { text: "Cccc cccc.", offset: 22 },
        ]);
    });

    test("a long sentence is cut after the last space before the limit", () => {
        const sentence = `${words(199)}.`; // 995 characters, spaces every 5
        const chunks = pack(sentence, 400);
        assert.equal(chunks[0].text.length, 400);
        assert.ok(chunks[0].text.endsWith(" "));
        assert.equal(chunks.map((c) => c.text).join(""), sentence);
        for (const c of chunks) assert.equal(sentence.slice(c.offset, c.offset + c.text.length), c.text);
    });

    test("no space beyond half the limit: a hard cut at the limit", () => {
        const text = `${"a".repeat(150)} ${"b".repeat(600)}`;
        assert.deepEqual(pack(text, 400).map((c) => c.text.length), [400, 351]);
    });
});

describe("piece plan", () => {
    test("a 1000-character first sentence is cut at the last space before 400", () => {
        const text = `${"x".repeat(380)} ${"y".repeat(10)} ${"z".repeat(607)}. Next one.`;
        const [first, second] = planPieces(text, false);
        assert.equal(first.text, `${"x".repeat(380)} ${"y".repeat(10)} `);
        assert.equal(second.offset, 392);
    });

    test("a short first sentence alone, then pieces grow", () => {
        const first = `${words(75)}.`; // 379 characters
        const sentence = `${words(19, "abcd")}.`; // 94 characters
        const rest = Array.from({ length: 100 }, () => sentence).join(" ");
        const text = `${first} ${rest}`;
        const pieces = planPieces(text, false);
        assert.equal(pieces[0].text, first);
        // Each following piece packs whole 94-character sentences up to its size.
        const limits = [700, 1500, 2400, 2400];
        pieces.slice(1, 5).forEach((piece, n) => {
            assert.ok(piece.text.length <= limits[n] && piece.text.length > limits[n] - 95, `piece ${n + 1}`);
        });
        // Pieces tile the text in order.
        assert.equal(pieces.map((p) => text.slice(p.offset, p.offset + p.text.length)).join(" "), text);
    });

    test("translated reads use the smaller sizes", () => {
        const sentence = `${words(19, "abcd")}.`;
        const text = Array.from({ length: 40 }, () => sentence).join(" ");
        const sizes = planPieces(text, true).map((p) => p.text.length);
        assert.ok(sizes[1] <= 600 && sizes[1] > 500, `second piece ${sizes[1]}`);
        assert.ok(sizes[2] <= 1200 && sizes[2] > 1100, `third piece ${sizes[2]}`);
    });

    test("blank text has no pieces", () => assert.deepEqual(planPieces("   ", false), []));
});

describe("first piece for speculation", () => {
    test("substituted for English or unknown languages only", () => {
        const text = "Press Ctrl now. Then more text follows here.";
        assert.equal(firstPieceForSpeculation(text, "en"), "Press Control now.");
        assert.equal(firstPieceForSpeculation(text, ""), "Press Control now.");
        assert.equal(firstPieceForSpeculation(text, "de"), "Press Ctrl now.");
    });
});
