// What a test needs to drive a private desktop session (tests/env/desktop-session.sh) from
// node: waiting, free ports, X tools, windows by title with their client rectangles, and the
// keyboard and pointer through XTest.
import { execFileSync } from "node:child_process";
import net from "node:net";

const LIMIT_MS = 30000;

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function until(what, fn, limit = LIMIT_MS) {
    const deadline = Date.now() + limit;
    for (;;) {
        const value = await fn();
        if (value) return value;
        if (Date.now() > deadline) throw new Error(`gave up waiting for ${what}`);
        await sleep(100);
    }
}

export function x(tool, ...args) {
    return execFileSync(tool, args, { encoding: "utf8" }).trim();
}

export async function freePort() {
    return new Promise((resolve, reject) => {
        const server = net.createServer();
        server.once("error", reject);
        server.listen(0, "127.0.0.1", () => {
            const { port } = server.address();
            server.close(() => resolve(port));
        });
    });
}

// The window the window manager calls active, as a number.
export function activeWindow() {
    const line = x("xprop", "-root", "_NET_ACTIVE_WINDOW");
    const match = /window id # (0x[0-9a-f]+)/i.exec(line);
    return match ? Number.parseInt(match[1], 16) : null;
}

// A mapped window's client area in root coordinates. xwininfo's absolute corner is the client
// area's; xdotool's geometry is off by the window manager's frame.
export function windowRect(id) {
    const info = x("xwininfo", "-id", String(id));
    const field = (name) => Number(new RegExp(`${name}:\\s+(-?\\d+)`).exec(info)[1]);
    return {
        id: Number(id),
        x: field("Absolute upper-left X"),
        y: field("Absolute upper-left Y"),
        width: field("Width"),
        height: field("Height"),
    };
}

// Mapped top-level windows whose title matches, with their client rectangles.
export function viewableWindows(title) {
    let ids;
    try {
        ids = x("xdotool", "search", "--onlyvisible", "--name", title).split("\n").filter(Boolean);
    } catch {
        return []; // xdotool exits with 1 when nothing matches
    }
    return ids.map(windowRect);
}

export function movePointer(px, py) {
    x("xdotool", "mousemove", "--sync", String(px), String(py));
}

export function click(px, py) {
    movePointer(px, py);
    x("xdotool", "click", "1");
}

// A primary-button drag in small steps, as a hand makes it.
export async function drag(from, to, steps = 12) {
    movePointer(from.x, from.y);
    x("xdotool", "mousedown", "1");
    for (let i = 1; i <= steps; i++) {
        movePointer(Math.round(from.x + ((to.x - from.x) * i) / steps), Math.round(from.y + ((to.y - from.y) * i) / steps));
        await sleep(15);
    }
    await sleep(50);
    x("xdotool", "mouseup", "1");
}

export function tap(key) {
    x("xdotool", "key", key);
}

// Presses the keys in order, holds them a moment (the program polls the keyboard), releases them
// in reverse order; all through XTest.
export function chord(...keys) {
    return heldChord(150, ...keys);
}

// The same with the keys held for `holdMs`: a brisk tap leaves no time to capture ahead.
export async function heldChord(holdMs, ...keys) {
    for (const key of keys) {
        x("xdotool", "keydown", key);
        await sleep(40);
    }
    await sleep(holdMs);
    for (const key of [...keys].reverse()) {
        x("xdotool", "keyup", key);
        await sleep(20);
    }
}
