// The other ways text reaches the bar: a terminal's selection (no accessibility there), an
// application hidden from the accessibility bus (the simulated copy, with the user's clipboard
// given back), and the tray's "Read clipboard", clicked through the tray icon's own D-Bus menu
// the way a desktop panel does.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import {
    Child,
    Product,
    chord,
    clipboardText,
    movePointer,
    resetWatch,
    setClipboard,
    sleep,
    until,
    viewableWindows,
    watched,
    x,
} from "./desktop.mjs";

const READ_LIMIT_MS = 60000;

let product;
let bar;

before(async () => {
    product = await Product.start({ trayHost: true });
    bar = product.bar;
});

after(async () => {
    await product?.stop();
});

// What the next read delivers to the bar, after `fn` starts it, and the capture's route.
async function readAfter(fn) {
    await resetWatch(bar);
    const logStart = product.program.log().length;
    await fn();
    const seen = await until("the read delivered", async () => {
        const now = await watched(bar);
        return now.reads.length > 0 ? now : null;
    }, READ_LIMIT_MS);
    await until("the read's end", async () => (await watched(bar)).statuses.at(-1) === "Done", READ_LIMIT_MS);
    const timing = product.program.linesSince(logStart).find((l) => l.includes("timing: speculation "));
    return { read: seen.reads[0], via: timing ? /via (\w+),/.exec(timing)[1] : null };
}

test("a terminal's selection is read through its primary selection", async () => {
    const line = "Console words are read aloud too.";
    const terminal = new Child("xterm", [
        "-T", "notes - XTerm", "-fa", "DejaVu Sans Mono", "-fs", "14", "-geometry", "60x6+200+200",
        // The title changes after the line: xterm handles its output in order, so once the new
        // title shows, the line is on the screen.
        "-e", "sh", "-c", `printf '%s\\n' '${line}'; printf '\\033]2;notes ready - XTerm\\007'; exec sleep 600`,
    ]);
    try {
        const window = await until("the terminal with its line", () => viewableWindows("^notes ready - XTerm$")[0], 15000);
        // A triple click selects the whole line, as a user does.
        movePointer(window.x + 40, window.y + 12);
        x("xdotool", "click", "--repeat", "3", "--delay", "60", "1");
        await until("the line selected", () => {
            try {
                return x("xclip", "-selection", "primary", "-o") === line;
            } catch {
                return false;
            }
        }, 10000);

        const { read, via } = await readAfter(() => chord("Control_L", "Alt_L"));
        assert.equal(via, "ClipboardConsole");
        assert.equal(read.text, line);
        assert.ok(terminal.running, "the terminal's program was left running");
    } finally {
        await terminal.stop();
    }
});

test("an application off the accessibility bus is read through a copy, and the clipboard is given back", async () => {
    const before = "what the user had copied";
    setClipboard(before);
    await until("the clipboard set", () => clipboardText() === before, 5000);
    const selected = "Plain start with a bold word";
    await product.withTextApp(
        ["--select", "0", String(selected.length)],
        async () => {
            const { read, via } = await readAfter(() => chord("Control_L", "Alt_L"));
            assert.equal(via, "Clipboard");
            assert.deepEqual(read, { text: selected, source: "Text App" });
            await until("the user's clipboard back", () => clipboardText() === before, 10000).catch(() => {
                assert.equal(clipboardText(), before);
            });
        },
        { NO_AT_BRIDGE: "1" },
    );
});

test("the tray icon's menu lists the entries and its Read clipboard reads the clipboard", async () => {
    const { tray } = product;
    await until("the tray icon registered", () => tray.items().length > 0, 15000);
    assert.equal((await tray.ask("tooltip")).tooltip, "Nelta");
    const entries = (await tray.ask("menu")).filter((e) => e.visible !== false);
    assert.deepEqual(
        entries.map((e) => (e.type === "separator" ? "—" : e.label)),
        ["Home", "Read clipboard", "Snip and read", "Settings\u2026", "Send feedback\u2026", "—", "Quit Nelta"],
    );

    const words = "Words waiting on the clipboard.";
    setClipboard(words);
    await until("the clipboard set", () => clipboardText() === words, 5000);
    const { read } = await readAfter(async () => {
        const answer = await tray.ask("click Read clipboard");
        assert.ok(!answer.error, answer.error);
    });
    assert.deepEqual(read, { text: words, source: "clipboard" });
});

test("a primary click on the tray icon opens the hub on its statistics", async () => {
    const { tray, program } = product;
    await until("the tray icon registered", () => tray.items().length > 0, 15000);
    const answer = await tray.ask("activate");
    assert.ok(!answer.error, answer.error);
    const hub = await program.page("hub");
    assert.equal(new URL(hub.url()).searchParams.get("tab"), "stats");
    await until("the hub window shown at its size", () =>
        viewableWindows("^Nelta$").some((w) => w.width === 1180 && w.height === 940),
    );
});
