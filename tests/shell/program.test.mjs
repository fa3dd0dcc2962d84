// The nelta program itself, under a private desktop session: real Qt windows, real Chromium
// pages, attached over the remote-debugging port. Each test starts its own instance with its
// own home, configuration and runtime directories, and stops it afterwards.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";

import { chromium } from "playwright-core";

import { freePort, movePointer, sleep, until, viewableWindows, windowRect, x } from "../env/desktop.mjs";

const PROGRAM = process.env.NELTA_TEST_PROGRAM;

// The screen as it is shown, composited: scrot reads the root window in one request. (xwd
// reads each window of another visual on its own, so a translucent window would come out as
// its own pixels, transparent ones black, rather than as what the screen shows.)
function screenshot(file) {
    x("scrot", "--overwrite", file);
    return readPpm(fs.readFileSync(file));
}

// A binary PPM (P6, 8-bit): {width, height, pixel(x, y) -> [r, g, b]}.
function readPpm(data) {
    const fields = [];
    let at = 0;
    const space = (byte) => byte === 0x20 || (byte >= 0x09 && byte <= 0x0d);
    while (fields.length < 4) {
        if (data[at] === 0x23) {
            while (data[at] !== 0x0a) at++;  // a comment, to the end of its line
        } else if (space(data[at])) {
            at++;
        } else {
            const start = at;
            while (!space(data[at])) at++;
            fields.push(data.toString("latin1", start, at));
        }
    }
    const [magic, width, height, maxValue] = [fields[0], ...fields.slice(1).map(Number)];
    assert.equal(`${magic} ${maxValue}`, "P6 255", "an 8-bit binary PPM");
    const pixels = at + 1;  // one white-space byte ends the header
    return {
        width,
        height,
        pixel: (px, py) => [...data.subarray(pixels + 3 * (py * width + px), pixels + 3 * (py * width + px) + 3)],
    };
}

class Program {
    static async start({ settings = { onboarded: true, launchAtLogin: false }, files = {} } = {}) {
        assert.ok(PROGRAM, "NELTA_TEST_PROGRAM names the program");
        const root = fs.mkdtempSync(path.join(os.tmpdir(), "nelta-program-"));
        const dirs = {
            home: path.join(root, "home"),
            config: path.join(root, "config"),
            data: path.join(root, "data"),
            runtime: path.join(root, "runtime"),
            bin: path.join(root, "bin"),
        };
        for (const dir of Object.values(dirs)) fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
        const configDir = path.join(dirs.config, "com.tarnwick.nelta");
        fs.mkdirSync(configDir);
        fs.writeFileSync(path.join(configDir, "settings.json"), JSON.stringify(settings));
        for (const [name, text] of Object.entries(files)) fs.writeFileSync(path.join(configDir, name), text);
        // The desktop's opener, replaced by one that writes down what it was asked to open.
        const opened = path.join(root, "opened.txt");
        fs.writeFileSync(path.join(dirs.bin, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, {
            mode: 0o755,
        });
        const port = await freePort();
        const env = {
            ...process.env,
            HOME: dirs.home,
            XDG_CONFIG_HOME: dirs.config,
            XDG_DATA_HOME: dirs.data,
            XDG_RUNTIME_DIR: dirs.runtime,
            PATH: `${dirs.bin}:${process.env.PATH}`,
            QTWEBENGINE_DISABLE_SANDBOX: "1",
            QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
        };
        const program = new Program(root, dirs, configDir, opened, env);
        program.child = spawn(PROGRAM, [], { env, stdio: ["ignore", "ignore", "pipe"] });
        program.child.stderr.on("data", (chunk) => (program.stderr += chunk));
        program.exited = new Promise((resolve) => program.child.once("exit", (code) => resolve(code)));
        await until("the tray and the bar", () => program.log().includes("startup: tray ready, bar loaded"));
        program.browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`, { noDefaults: true });
        return program;
    }

    constructor(root, dirs, configDir, opened, env) {
        Object.assign(this, { root, dirs, configDir, opened, env, stderr: "" });
    }

    log() {
        const file = path.join(this.configDir, "nelta.log");
        return fs.existsSync(file) ? fs.readFileSync(file, "utf8") : "";
    }

    pages(view) {
        return this.browser
            .contexts()
            .flatMap((context) => context.pages())
            .filter((page) => new URL(page.url()).searchParams.get("view") === view);
    }

    async page(view) {
        const page = await until(`the ${view} page`, () => this.pages(view)[0]);
        await until(`the ${view} page's bridge`, () =>
            page.evaluate(() => Boolean(window.nelta)).catch(() => false),
        );
        return page;
    }

    // A later launch of the program with these arguments; resolves to its exit code.
    launch(args) {
        return new Promise((resolve) => {
            const child = spawn(PROGRAM, args, { env: this.env, stdio: "ignore" });
            child.once("exit", (code) => resolve(code));
        });
    }

    async stop() {
        await this.browser?.close().catch(() => {});
        if (this.child.exitCode === null) this.child.kill("SIGTERM");
        await this.exited;
        fs.rmSync(this.root, { recursive: true, force: true });
    }
}

async function withProgram(options, fn) {
    const program = await Program.start(options);
    try {
        await fn(program);
    } catch (error) {
        error.message += `\n--- program log ---\n${program.log()}\n--- stderr tail ---\n${program.stderr.slice(-3000)}`;
        throw error;
    } finally {
        await program.stop();
    }
}

const visibility = (page) => page.evaluate(() => document.visibilityState);
const shellOp = (page, name, args) =>
    page.evaluate(
        async ([op, opArgs]) => {
            const { shell } = await import("./js/bridge.js");
            const [group, method] = op.split(".");
            const fn = method ? shell[group][method] : shell[group];
            return fn(...opArgs);
        },
        [name, args],
    );

function record(page, events) {
    return page.evaluate((names) => {
        window.seen = [];
        for (const name of names) window.nelta.listen(name, (payload) => window.seen.push({ name, payload }));
    }, events);
}
const seen = (page) => page.evaluate(() => window.seen);

test("starts with the bar hidden and no other window, speaking over the Qt transport", async () => {
    await withProgram({}, async (program) => {
        const bar = await program.page("bar");
        // Every window of ours is titled "Nelta" (but onboarding and snip); none is mapped.
        assert.deepEqual(viewableWindows("^Nelta"), []);
        assert.equal(await bar.evaluate(async () => (await import("./js/bridge.js")).transportName), "qt");
        assert.equal(new URL(bar.url()).href, "nelta://app/index.html?view=bar");
        for (const view of ["hub", "onboarding", "snip"]) assert.deepEqual(program.pages(view), [], view);
        assert.equal(await shellOp(bar, "appVersion", []), "0.3.18");
        // A program run from its build tree does not update itself, and says so up front.
        assert.equal((await shellOp(bar, "config", [])).updatesUnavailable, "Updates come with your build.");
        await assert.rejects(shellOp(bar, "updater.check", []), /Updates come with your build\./);
    });
});

test("as root with the browser sandbox on, it refuses in one line that says what to do", { skip: process.getuid?.() !== 0 && "needs root" }, async () => {
    const runtime = fs.mkdtempSync(path.join(os.tmpdir(), "nelta-root-"));
    const { QTWEBENGINE_DISABLE_SANDBOX: _, ...env } = { ...process.env, XDG_RUNTIME_DIR: runtime };
    const child = spawn(PROGRAM, [], { env, stdio: ["ignore", "ignore", "pipe"] });
    let stderr = "";
    child.stderr.on("data", (chunk) => (stderr += chunk));
    const exited = new Promise((resolve) => child.once("exit", resolve));
    const code = await Promise.race([exited, sleep(20000).then(() => "still running")]);
    if (code === "still running") {
        child.kill("SIGKILL");
        await exited;
    }
    fs.rmSync(runtime, { recursive: true, force: true });
    assert.equal(code, 1);
    assert.equal(stderr.split("\n").filter(Boolean).length, 1, stderr);
    assert.match(stderr, /^nelta: Nelta does not run as root, .*run it as a normal user, or set QTWEBENGINE_DISABLE_SANDBOX=1 to turn the sandbox off/);
});

test("a first start opens onboarding", async () => {
    await withProgram({ settings: { onboarded: false, launchAtLogin: false } }, async (program) => {
        const onboarding = await program.page("onboarding");
        assert.equal(await onboarding.title(), "Nelta");  // the document's title; the window's is set by the shell
        assert.deepEqual(program.pages("hub"), []);
    });
});

test("later launches hand their arguments to the running instance", async () => {
    await withProgram({}, async (program) => {
        const bar = await program.page("bar");
        const roundTrip = () => bar.evaluate(() => window.nelta.invoke("get_settings"));

        assert.equal(await program.launch(["--snip"]), 0);
        const snip = await program.page("snip");
        await until("the snip window shown", async () => (await visibility(snip)) === "visible");
        await roundTrip();
        assert.deepEqual(program.pages("hub"), [], "--snip opens no hub");

        assert.equal(await program.launch(["nelta://elsewhere/x"]), 0);
        await roundTrip();
        assert.deepEqual(program.pages("hub"), [], "a link opens no hub");

        assert.equal(await program.launch([]), 0);
        const hub = await program.page("hub");
        assert.equal(new URL(hub.url()).searchParams.get("tab"), "stats");
        assert.equal(program.pages("hub").length, 1);

        // The sign-in link reaches the sign-in completion, which finds no sign-in under way.
        assert.equal(await program.launch(["nelta://auth?code=x"]), 0);
        await until("the sign-in callback", () =>
            program.log().includes("browser sign-in failed: Sign-in started in another session. Try again."),
        );
    });
});

test("a read shows the bar without taking the focus; its event goes to the bar only", async () => {
    await withProgram({}, async (program) => {
        assert.equal(await program.launch([]), 0);
        const hub = await program.page("hub");
        const bar = await program.page("bar");
        await record(bar, ["nelta:read", "nelta:read-started"]);
        await record(hub, ["nelta:read", "nelta:read-started"]);

        const other = spawn("xmessage", ["-name", "focus-keeper", "-geometry", "+700+300", "another program"], {
            stdio: "ignore",
        });
        try {
            const id = x("xdotool", "search", "--sync", "--classname", "focus-keeper").split("\n")[0];
            x("xdotool", "windowactivate", "--sync", id);
            await until("the other program focused", () => x("xdotool", "getactivewindow") === id);

            await hub.evaluate(() => window.nelta.invoke("read_text", { text: "Hello there", source: "Notes" }));
            await until("the bar shown", async () => (await visibility(bar)) === "visible");
            const reads = async (page) => (await seen(page)).filter((e) => e.name === "nelta:read");
            await until("the read event", async () => (await reads(bar)).length > 0);
            assert.deepEqual(await reads(bar), [{ name: "nelta:read", payload: { text: "Hello there", source: "Notes" } }]);
            assert.equal(x("xdotool", "getactivewindow"), id, "the other program keeps the focus");

            // A view's own event goes to every window, the sender's included; the core's event
            // to the bar never reached the hub, though it was sent before this one.
            const marked = async (page) => (await seen(page)).filter((e) => e.payload?.marker === 7);
            await bar.evaluate(() => window.nelta.emit("nelta:read-started", { marker: 7 }));
            await until("the view event in the hub", async () => (await marked(hub)).length > 0);
            await until("the view event in the bar", async () => (await marked(bar)).length > 0);
            assert.deepEqual(await reads(hub), []);
        } finally {
            other.kill();
        }
    });
});

test("navigation away from the views is refused", async () => {
    await withProgram({}, async (program) => {
        const bar = await program.page("bar");
        await bar.evaluate(() => {
            location.href = "http://127.0.0.1:9/elsewhere.html";
        });
        // A refused navigation leaves the page where it was, bridge and all.
        await bar.evaluate(() => window.nelta.invoke("get_settings"));
        assert.equal(bar.url(), "nelta://app/index.html?view=bar");
    });
});

test("the hub reopens where it was left", async () => {
    await withProgram({}, async (program) => {
        assert.equal(await program.launch([]), 0);
        let hub = await program.page("hub");
        await shellOp(hub, "window.setPosition", [233, 177]);
        await shellOp(hub, "window.setSize", [900, 700]);
        const where = await until("the hub moved", async () => {
            const p = await shellOp(hub, "window.position", []);
            const s = await shellOp(hub, "window.size", []);
            return p.x !== 0 && s.width === 900 ? { ...p, ...s } : null;
        });
        // The page may be gone before its evaluation reports back.
        await shellOp(hub, "window.close", []).catch(() => {});
        await until("the hub closed", () => program.pages("hub").length === 0);

        assert.equal(await program.launch([]), 0);
        hub = await program.page("hub");
        const again = { ...(await shellOp(hub, "window.position", [])), ...(await shellOp(hub, "window.size", [])) };
        assert.deepEqual(again, where);
        const saved = JSON.parse(fs.readFileSync(path.join(program.configDir, ".window-state.json"), "utf8"));
        assert.equal(saved.settings.width, 900);
        assert.equal(saved.bar, undefined, "the bar's geometry is never saved");
    });
});

function percentEncode(text) {
    let out = "";
    for (const byte of new TextEncoder().encode(text)) {
        const c = String.fromCharCode(byte);
        out += /[A-Za-z0-9\-._~]/.test(c) ? c : `%${byte.toString(16).toUpperCase().padStart(2, "0")}`;
    }
    return out;
}

test("feedback opens a mail to the support address with the last error", async () => {
    const message = "é".repeat(1000);
    const reports =
        JSON.stringify({ kind: "js:hub", message: "older", stack: "", at: 1 }) +
        "\n" +
        JSON.stringify({ kind: "js:bar", message, stack: "", at: 2 }) +
        "\n";
    await withProgram({ files: { "pending_errors.jsonl": reports } }, async (program) => {
        const bar = await program.page("bar");
        assert.equal(await bar.evaluate(() => window.nelta.invoke("send_feedback")), null);
        const opened = await until("the opener", () =>
            fs.existsSync(program.opened) ? fs.readFileSync(program.opened, "utf8").trim() : null,
        );
        const osText = `${x("uname", "-s").toLowerCase()} ${x("uname", "-m")}`;
        const subject = `Nelta feedback (0.3.18, ${osText})`;
        const body =
            "What happened:\n\n\nWhat I expected:\n\n\n---\nVersion: 0.3.18\n" +
            `OS: ${osText}\nLast error: js:bar: ${"é".repeat(300)}\n`;
        assert.equal(opened, `mailto:support@nelta.app?subject=${percentEncode(subject)}&body=${percentEncode(body)}`);
    });
});

// Shows the bar the way a read does, for the pointer at (px, py); resolves to its X window.
async function showBarAt(program, px, py) {
    const bar = await program.page("bar");
    movePointer(px, py);
    await bar.evaluate(() => window.nelta.invoke("read_text", { text: "Hello there", source: "Notes" }));
    const shown = await until("the bar mapped", () => viewableWindows("^Nelta$")[0]);
    return shown.id;
}

test("the bar's first show is centred just below the pointer, and stays there as it grows", async () => {
    await withProgram({}, async (program) => {
        // Far from the corner a window manager places windows in when it places them itself.
        const pointer = { x: 1333, y: 417 };
        const id = await showBarAt(program, pointer.x, pointer.y);
        const placed = (rect) =>
            Math.abs(rect.x + rect.width / 2 - pointer.x) <= 1 && rect.y > pointer.y && rect.y < pointer.y + 80;
        const first = windowRect(id);
        assert.ok(placed(first), `mapped at ${JSON.stringify(first)} for the pointer at ${JSON.stringify(pointer)}`);
        // The window follows its card's size, growing downwards from the same corner.
        const bar = await program.page("bar");
        await bar.evaluate(([width, height]) => window.nelta.invoke("resize_bar", { width, height }), [
            first.width,
            first.height + 57,
        ]);
        const grown = await until("the bar resized", () => {
            const rect = windowRect(id);
            return rect.height !== first.height ? rect : null;
        });
        assert.deepEqual({ x: grown.x, y: grown.y }, { x: first.x, y: first.y });
    });
});

test("the bar is see-through around its card: the desktop shows in its margin", async () => {
    const desktop = [0x3a, 0x6e, 0xa5];
    // A compositing manager paints the desktop from the root window's background picture; a
    // plain root colour is not one (it would paint its own grey), so the desktop gets a picture.
    x("hsetroot", "-solid", `#${desktop.map((v) => v.toString(16).padStart(2, "0")).join("")}`);
    await withProgram({}, async (program) => {
        const id = await showBarAt(program, 700, 300);
        const file = path.join(program.root, "screen.ppm");
        // One screenshot between two equal readings of the window's place and size, with the
        // card drawn in its middle.
        const { rect, screen } = await until("the bar drawn and settled", () => {
            const before = windowRect(id);
            const screen = screenshot(file);
            const after = windowRect(id);
            if (JSON.stringify(before) !== JSON.stringify(after)) return null;
            const middle = screen.pixel(
                before.x + Math.floor(before.width / 2),
                before.y + Math.floor(before.height / 2),
            );
            return middle.some((v, i) => Math.abs(v - desktop[i]) > 40) ? { rect: before, screen } : null;
        });
        const inset = 3;
        for (const [dx, dy] of [
            [inset, inset],
            [rect.width - 1 - inset, inset],
            [inset, rect.height - 1 - inset],
            [rect.width - 1 - inset, rect.height - 1 - inset],
        ]) {
            assert.deepEqual(screen.pixel(rect.x + dx, rect.y + dy), desktop, `the bar's margin at (${dx}, ${dy})`);
        }
    });
});
