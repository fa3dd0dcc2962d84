// What an end-to-end test needs around the desktop session of tests/env/desktop-session.sh:
// a sound server with a null sink, the local service with a fresh data directory and one user,
// the nelta program with a fresh home attached over the remote-debugging port, the GTK test
// document, and the keyboard and pointer through XTest. Every piece stops exactly the process
// it started.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";

import { chromium } from "playwright-core";

import {
    sleep,
    until,
    x,
    freePort,
    activeWindow,
    windowRect,
    viewableWindows,
    movePointer,
    click,
    drag,
    tap,
    chord,
    heldChord,
} from "../env/desktop.mjs";

// The session helpers, for the tests that import everything from here.
export {
    sleep,
    until,
    x,
    activeWindow,
    windowRect,
    viewableWindows,
    movePointer,
    click,
    drag,
    tap,
    chord,
    heldChord,
};

export const PROGRAM = process.env.NELTA_TEST_PROGRAM;
export const SERVER = process.env.NELTA_TEST_SERVER;
export const TEXT_APP = process.env.NELTA_TEST_TEXT_APP;

// The program reaches its service only at the address compiled into it.
export const SERVICE_PORT = Number(process.env.NELTA_TEST_SERVICE_PORT || 54321);
// Inside the session's private runtime directory when there is one.
export function tempDir(name) {
    const base = process.env.XDG_RUNTIME_DIR || os.tmpdir();
    const dir = fs.mkdtempSync(path.join(base, `nelta-e2e-${name}-`));
    fs.chmodSync(dir, 0o700);
    return dir;
}

// A child process whose end can be awaited; stop() ends it (and only it) and waits.
export class Child {
    constructor(command, args, options) {
        this.output = "";
        this.process = spawn(command, args, { stdio: ["ignore", "pipe", "pipe"], ...options });
        for (const stream of [this.process.stdout, this.process.stderr]) {
            stream?.on("data", (chunk) => (this.output += chunk));
        }
        this.exited = new Promise((resolve) => this.process.once("exit", (code, signal) => resolve(code ?? signal)));
    }

    get running() {
        return this.process.exitCode === null && this.process.signalCode === null;
    }

    async stop() {
        if (this.running) this.process.kill("SIGTERM");
        const ended = await Promise.race([this.exited, sleep(10000).then(() => null)]);
        if (ended === null && this.running) {
            this.process.kill("SIGKILL");
            await this.exited;
        }
    }
}

function answers(port) {
    return new Promise((resolve) => {
        const socket = net.connect(port, "127.0.0.1");
        socket.once("connect", () => {
            socket.destroy();
            resolve(true);
        });
        socket.once("error", () => resolve(false));
    });
}

// PulseAudio with a null sink, its socket in a directory of its own; clients reach it through
// PULSE_SERVER and need no cookie.
export class SoundServer {
    static async start() {
        const dir = tempDir("pulse");
        const socket = path.join(dir, "native");
        const env = { ...process.env, HOME: dir, XDG_RUNTIME_DIR: dir, XDG_CONFIG_HOME: dir };
        const sound = new SoundServer(dir, socket);
        sound.child = new Child(
            "pulseaudio",
            [
                "--daemonize=no",
                "--exit-idle-time=-1",
                "--disallow-exit",
                "--use-pid-file=no",
                "-n",
                "--load=module-null-sink sink_name=e2e",
                `--load=module-native-protocol-unix auth-anonymous=1 socket=${socket}`,
                "--log-target=stderr",
            ],
            { env },
        );
        await until(
            "the sound server",
            () => !sound.child.running || sound.pactl("info").includes("Default Sink: e2e"),
            15000,
        ).catch(() => {});
        if (!sound.child.running || !sound.pactl("info").includes("Default Sink: e2e")) {
            const output = sound.child.output;
            await sound.stop();
            throw new Error(`PulseAudio did not start with its null sink:\n${output}`);
        }
        return sound;
    }

    constructor(dir, socket) {
        Object.assign(this, { dir, socket });
    }

    get address() {
        return `unix:${this.socket}`;
    }

    pactl(...args) {
        try {
            return execFileSync("pactl", args, {
                encoding: "utf8",
                env: { ...process.env, PULSE_SERVER: this.address },
                stdio: ["ignore", "pipe", "ignore"],
            });
        } catch {
            return "";
        }
    }

    // The playback streams open on the server right now.
    streams() {
        return this.pactl("list", "short", "sink-inputs").split("\n").filter(Boolean);
    }

    async stop() {
        await this.child?.stop();
        fs.rmSync(this.dir, { recursive: true, force: true });
    }
}

// nelta-server on the program's port with a fresh data directory and one user.
export class Service {
    // models: a folder of offline models to serve (<pair>/<version>/<file>).
    static async start(email = "reader@example.com", { models = null } = {}) {
        assert.ok(SERVER, "NELTA_TEST_SERVER names the service");
        // Something answering there would take the program's requests. (A bind probe would also
        // trip over the previous run's connections waiting out their close; the service itself
        // reuses the address.)
        if (await answers(SERVICE_PORT)) {
            throw new Error(
                `port ${SERVICE_PORT} on 127.0.0.1 is taken: the program reaches its service only there, ` +
                    "so stop whatever listens on it before running these tests",
            );
        }
        const service = new Service(tempDir("service"), email);
        service.models = models;
        service.admin("create-user", email, "--plan", "pro");
        // Kept in memory and handed to the program through its environment only.
        service.refreshToken = service.admin("refresh-token", email);
        assert.match(service.refreshToken, /\S/, "the admin command gave a refresh token");
        await service.run();
        return service;
    }

    constructor(dataDir, email) {
        Object.assign(this, { dataDir, email });
    }

    admin(...args) {
        return execFileSync(SERVER, ["admin", ...args, "--data-dir", this.dataDir], {
            encoding: "utf8",
            stdio: ["ignore", "pipe", "pipe"],
        }).trim();
    }

    // The latest one-time code the service "mailed" to the address (its outbox), or null.
    latestCode(email) {
        const lines = this.admin("outbox", "--email", email).split("\n").filter(Boolean);
        const fields = lines.at(-1)?.split("\t");
        return fields?.[2] ?? null;
    }

    async run() {
        const models = this.models ? ["--models", this.models] : [];
        this.child = new Child(SERVER, ["--port", String(SERVICE_PORT), "--data-dir", this.dataDir, ...models], {});
        await until("the service", async () => !this.child.running || (await answers(SERVICE_PORT)), 15000);
        if (!this.child.running) throw new Error(`nelta-server did not start:\n${this.child.output}`);
    }

    async stop() {
        await this.child?.stop();
    }

    async close() {
        await this.stop();
        fs.rmSync(this.dataDir, { recursive: true, force: true });
    }
}

// The nelta program with a fresh home, signed in through the developer refresh token unless
// `signedIn` is false. `env` adds to its environment (a PATH with a recording opener, say);
// `prepare(configDir)` may lay files into its config directory before it starts.
export class Program {
    static async start({ service, sound, settings = {}, signedIn = true, env: extraEnv = {}, prepare = null, args = [] }) {
        assert.ok(PROGRAM, "NELTA_TEST_PROGRAM names the program");
        const root = tempDir("program");
        const dirs = {
            home: path.join(root, "home"),
            config: path.join(root, "home", ".config"),
            data: path.join(root, "home", ".local", "share"),
            runtime: path.join(root, "runtime"),
        };
        for (const dir of Object.values(dirs)) fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
        const configDir = path.join(dirs.config, "com.tarnwick.nelta");
        fs.mkdirSync(configDir);
        fs.writeFileSync(
            path.join(configDir, "settings.json"),
            JSON.stringify({ onboarded: true, launchAtLogin: false, telemetry: false, ...settings }),
        );
        prepare?.(configDir);
        const port = await freePort();
        const env = {
            ...process.env,
            HOME: dirs.home,
            XDG_CONFIG_HOME: dirs.config,
            XDG_DATA_HOME: dirs.data,
            XDG_RUNTIME_DIR: dirs.runtime,
            PULSE_SERVER: sound.address,
            QTWEBENGINE_DISABLE_SANDBOX: "1",
            QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
            ...extraEnv,
        };
        if (signedIn) env.NELTA_DEV_REFRESH_TOKEN = service.refreshToken;
        const program = new Program(root, configDir);
        program.env = env;
        program.port = port;
        try {
            await program.run(args);
        } catch (error) {
            await program.stop();
            throw error;
        }
        return program;
    }

    // Starts the program with `args` and attaches to its pages once it is up.
    async run(args) {
        const from = this.log().length;
        this.child = new Child(PROGRAM, args, { env: this.env });
        await until(
            "the tray and the bar",
            () => !this.child.running || this.log().slice(from).includes("startup: tray ready, bar loaded"),
        );
        assert.ok(this.child.running, "the program is running");
        this.browser = await chromium.connectOverCDP(`http://127.0.0.1:${this.port}`, { noDefaults: true });
    }

    // Ends the program and starts it again over the same home, as a user's next start.
    async restart(args = []) {
        await this.browser?.close().catch(() => {});
        await this.child.stop();
        await this.run(args);
    }

    // The settings file as the program last wrote it.
    settings() {
        return JSON.parse(fs.readFileSync(path.join(this.configDir, "settings.json"), "utf8"));
    }

    constructor(root, configDir) {
        Object.assign(this, { root, configDir });
    }

    log() {
        const file = path.join(this.configDir, "nelta.log");
        return fs.existsSync(file) ? fs.readFileSync(file, "utf8") : "";
    }

    // The log's lines written after `from` characters.
    linesSince(from) {
        return this.log().slice(from).split("\n").filter(Boolean);
    }

    // A second start of the program with `args`, as a desktop launches a link; it hands them to
    // the running one and ends. Resolves to its exit code.
    async launch(args) {
        const { QTWEBENGINE_REMOTE_DEBUGGING: _, ...env } = this.env;
        const second = new Child(PROGRAM, args, { env });
        return Promise.race([second.exited, sleep(20000).then(() => second.stop().then(() => "timeout"))]);
    }

    async page(view) {
        const find = () =>
            this.browser
                .contexts()
                .flatMap((context) => context.pages())
                .find((page) => new URL(page.url()).searchParams.get("view") === view);
        const page = await until(`the ${view} page`, find);
        await until(`the ${view} page's bridge`, () => page.evaluate(() => Boolean(window.nelta)).catch(() => false));
        return page;
    }

    // The rows of the read log, through Python's sqlite3 (the file is the program's own).
    reads() {
        const file = path.join(this.configDir, "stats.sqlite");
        if (!fs.existsSync(file)) return [];
        const script =
            "import json, sqlite3, sys\n" +
            "db = sqlite3.connect(f'file:{sys.argv[1]}?mode=ro', uri=True)\n" +
            "db.row_factory = sqlite3.Row\n" +
            "print(json.dumps([dict(r) for r in db.execute(" +
            "'SELECT account, source_app, chars, words, words_reached, completed, text FROM reads ORDER BY id')]))\n";
        return JSON.parse(execFileSync("python3", ["-c", script, file], { encoding: "utf8" }));
    }

    async stop() {
        await this.browser?.close().catch(() => {});
        await this.child.stop();
        fs.rmSync(this.root, { recursive: true, force: true });
    }
}

// The GTK test document (tests/platform/text_app.py), shown, focused, with its selection made.
// Its text: "Plain start with a bold word and an italic word.\nA larger line follows here."
export class TextApp {
    static FIRST = "Plain start with a bold word and an italic word.";

    // env: extra environment (NO_AT_BRIDGE=1 hides it from the accessibility bus).
    static async start(args = [], env = {}) {
        assert.ok(TEXT_APP, "NELTA_TEST_TEXT_APP names the GTK test document");
        const app = new TextApp();
        app.child = new Child(TEXT_APP, args, { stdio: ["pipe", "pipe", "pipe"], env: { ...process.env, ...env } });
        const lines = readline.createInterface({ input: app.child.process.stdout });
        app.ready = new Promise((resolve) => lines.on("line", (line) => line === "ready" && resolve(true)));
        const ready = await Promise.race([app.ready, sleep(15000).then(() => false)]);
        if (!ready) {
            await app.stop();
            throw new Error(`the GTK test document did not come up:\n${app.child.output}`);
        }
        app.window = x("xdotool", "search", "--sync", "--pid", String(app.child.process.pid), "--onlyvisible", "--class", "NeltaTextApp").split("\n")[0];
        return app;
    }

    async stop() {
        this.child.process.stdin?.end();
        await this.child.stop();
    }
}

// A panel's tray host on the session bus (tray_host.py). Started before the program, it receives
// the program's tray icon and drives its menu and clicks as a desktop panel would.
export class TrayHost {
    static async start() {
        const host = new TrayHost();
        host.child = new Child(new URL("./tray_host.py", import.meta.url).pathname, [], {
            stdio: ["pipe", "pipe", "pipe"],
        });
        host.lines = [];
        host.waiting = [];
        readline.createInterface({ input: host.child.process.stdout }).on("line", (line) => {
            if (host.waiting.length && !line.startsWith("item ") && line !== "ready") host.waiting.shift()(line);
            else host.lines.push(line);
        });
        await until("the tray host", () => host.lines.includes("ready") || !host.child.running, 15000);
        if (!host.lines.includes("ready")) {
            await host.stop();
            throw new Error(`the tray host did not start:\n${host.child.output}`);
        }
        return host;
    }

    items() {
        return this.lines.filter((l) => l.startsWith("item ")).map((l) => l.slice(5));
    }

    ask(command) {
        return new Promise((resolve, reject) => {
            const timer = setTimeout(() => reject(new Error(`the tray host did not answer ${command}`)), 10000);
            this.waiting.push((line) => {
                clearTimeout(timer);
                resolve(JSON.parse(line));
            });
            this.child.process.stdin.write(`${command}\n`);
        });
    }

    async stop() {
        this.child.process.stdin?.end();
        await this.child.stop();
    }
}

// The clipboard's text as another program sees it, or null.
export function clipboardText() {
    try {
        return execFileSync("xclip", ["-selection", "clipboard", "-o"], { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"], timeout: 5000 });
    } catch {
        return null;
    }
}

// Puts text on the clipboard; xclip stays in the background as its owner until replaced.
export function setClipboard(text) {
    execFileSync("xclip", ["-selection", "clipboard", "-i"], { input: text, stdio: ["pipe", "ignore", "ignore"] });
}

// The screen rectangle of an element of a page shown in the window titled `title` (frameless,
// so the window's origin is the page's).
export async function elementOnScreen(page, title, selector) {
    const [shown] = viewableWindows(title);
    assert.ok(shown, `the window "${title}" is shown`);
    const rect = await page.evaluate((s) => {
        const r = document.querySelector(s)?.getBoundingClientRect();
        return r ? { x: r.x, y: r.y, width: r.width, height: r.height, ratio: window.devicePixelRatio } : null;
    }, selector);
    assert.ok(rect, `${selector} is on the page`);
    return {
        x: Math.round(shown.x + (rect.x + rect.width / 2) * rect.ratio),
        y: Math.round(shown.y + (rect.y + rect.height / 2) * rect.ratio),
    };
}

// Records in the bar's page what a user sees and hears: each word as it lights up with the
// playing audio element's time and the wall-clock time at that moment, the progress line, the
// status label, and the account events. The page creates its audio elements itself, so play()
// tells which they are.
export function watchBar(page) {
    return page.evaluate(() => {
        const seen = { words: [], progress: [], statuses: [], auth: [], reads: [], toggles: 0, audios: new Set() };
        window.e2e = seen;
        const play = HTMLMediaElement.prototype.play;
        HTMLMediaElement.prototype.play = function (...args) {
            seen.audios.add(this);
            return play.apply(this, args);
        };
        const sounding = () => [...seen.audios].filter((a) => !a.paused && !a.ended).pop();
        new MutationObserver((records) => {
            for (const record of records) {
                const node = record.target;
                if (node.classList?.contains("progress-fill")) {
                    const width = parseFloat(node.style.width) || 0;
                    if (seen.progress.at(-1) !== width) seen.progress.push(width);
                } else if (
                    node.classList?.contains("w") &&
                    node.classList.contains("now") &&
                    !(record.oldValue ?? "").split(" ").includes("now")
                ) {
                    // A re-layout (formatting arriving) marks the same word on its new span.
                    if (seen.words.at(-1)?.index === Number(node.dataset.index)) continue;
                    const audio = sounding();
                    seen.words.push({
                        index: Number(node.dataset.index),
                        time: audio ? audio.currentTime : null,
                        // The word lights on the screen in the frame this change belongs to.
                        wall: performance.timeOrigin + performance.now(),
                    });
                }
            }
            const status = document.querySelector(".status-label")?.textContent;
            if (status && seen.statuses.at(-1) !== status) seen.statuses.push(status);
        }).observe(document.body, {
            subtree: true,
            childList: true,
            characterData: true,
            attributes: true,
            attributeFilter: ["class", "style"],
            attributeOldValue: true,
        });
        window.nelta.listen("nelta:auth", (payload) => seen.auth.push(payload));
        window.nelta.listen("nelta:read", (payload) => seen.reads.push(payload));
        window.nelta.listen("nelta:toggle", () => (seen.toggles += 1));
    });
}

export function resetWatch(page) {
    return page.evaluate(() => {
        Object.assign(window.e2e, { words: [], progress: [], statuses: [], auth: [], reads: [], toggles: 0 });
    });
}

export const watched = (page) =>
    page.evaluate(() => {
        const { words, progress, statuses, auth, reads, toggles, audios } = window.e2e;
        const playing = [...audios].some((a) => !a.paused && !a.ended);
        return { words, progress, statuses, auth, reads, toggles, playing, total: document.querySelectorAll(".w").length };
    });

// Everything a read needs, started in order and stopped in reverse: the sound server, the
// service, optionally a tray host (it must be on the bus before the program's icon is made), the
// program signed in, and its bar page watched.
export class Product {
    static async start({ settings = {}, trayHost = false, signedIn = true, env = {}, prepare = null, models = null, args = [] } = {}) {
        const product = new Product();
        try {
            product.sound = await SoundServer.start();
            product.service = await Service.start(undefined, { models });
            if (trayHost) product.tray = await TrayHost.start();
            product.program = await Program.start({
                service: product.service,
                sound: product.sound,
                settings,
                signedIn,
                env,
                prepare,
                args,
            });
            product.bar = await product.program.page("bar");
            await watchBar(product.bar);
            if (signedIn) {
                await until("the account restored", async () =>
                    (await product.bar.evaluate(() => window.nelta.invoke("auth_status"))).signedIn,
                );
            }
        } catch (error) {
            await product.stop();
            throw error;
        }
        return product;
    }

    // Runs fn with a GTK test document up; a failure carries the end of the program's log.
    async withTextApp(args, fn, env = {}) {
        const app = await TextApp.start(args, env);
        try {
            await fn(app);
        } catch (error) {
            error.message += `\n--- program log ---\n${this.program.log().slice(-6000)}`;
            throw error;
        } finally {
            await app.stop();
        }
    }

    async stop() {
        await this.program?.stop();
        await this.tray?.stop();
        await this.service?.close();
        await this.sound?.stop();
    }
}
