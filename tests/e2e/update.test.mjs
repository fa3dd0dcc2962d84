// A user-level install updates itself: version N, installed as the install layout has it, finds
// N+1 published on the local service (after an update address where nothing answers), downloads
// and verifies it from the hub's "Check for updates", and "Update now" switches the install to
// N+1 and restarts into it. Both builds trust a key made for this test when they were built.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

const CURRENT = process.env.NELTA_TEST_UPDATE_CURRENT;
const NEXT = process.env.NELTA_TEST_UPDATE_NEXT;
const KEY = process.env.NELTA_TEST_UPDATE_KEY;
const VERSION = process.env.NELTA_TEST_UPDATE_VERSION;
const NEXT_VERSION = process.env.NELTA_TEST_UPDATE_NEXT_VERSION;
assert.ok(CURRENT && NEXT && KEY && VERSION && NEXT_VERSION, "the update test builds are named");

// One version folder as the user-level install holds it.
function layOutVersion(folder, program) {
    fs.mkdirSync(path.join(folder, "bin"), { recursive: true });
    fs.copyFileSync(program, path.join(folder, "bin", "nelta"));
    fs.chmodSync(path.join(folder, "bin", "nelta"), 0o755);
    fs.mkdirSync(path.join(folder, "share", "nelta"), { recursive: true });
    fs.writeFileSync(path.join(folder, "share", "nelta", "install-kind"), "user\n");
    fs.mkdirSync(path.join(folder, "share", "applications"), { recursive: true });
    fs.writeFileSync(path.join(folder, "share", "applications", "nelta.desktop"), "[Desktop Entry]\nType=Application\nName=Nelta\nExec=nelta\n");
}

const prefix = fs.mkdtempSync(path.join(process.env.XDG_RUNTIME_DIR || os.tmpdir(), "nelta-e2e-update-"));
const root = path.join(prefix, "lib", "nelta");
layOutVersion(path.join(root, "versions", VERSION), CURRENT);
fs.symlinkSync(`versions/${VERSION}`, path.join(root, "current"));
fs.mkdirSync(path.join(prefix, "bin"));
fs.symlinkSync("../lib/nelta/current/bin/nelta", path.join(prefix, "bin", "nelta"));
// N+1's artefact: one folder nelta-<V>/ holding what versions/<V>/ holds.
const stage = path.join(prefix, "stage");
layOutVersion(path.join(stage, `nelta-${NEXT_VERSION}`), NEXT);
const artefact = path.join(prefix, `nelta-${NEXT_VERSION}-linux-x86_64.tar.gz`);
execFileSync("tar", ["-czf", artefact, "-C", stage, `nelta-${NEXT_VERSION}`]);

// The program the session starts is the install's own link, as the menu entry starts it.
process.env.NELTA_TEST_PROGRAM = path.join(prefix, "bin", "nelta");
const { Product, until } = await import("./desktop.mjs");

let product;
let started = null; // the new version's process id, once there is one

// The processes whose executable is `program` (the new version starts in a session of its own).
function processesOf(program) {
    const wanted = fs.realpathSync(program);
    return fs
        .readdirSync("/proc")
        .filter((name) => /^\d+$/.test(name))
        .filter((pid) => {
            try {
                return fs.readlinkSync(`/proc/${pid}/exe`) === wanted;
            } catch {
                return false;
            }
        })
        .map(Number);
}

before(async () => {
    product = await Product.start({ settings: { autoHide: false } });
});

after(async () => {
    if (started) {
        try {
            process.kill(started, "SIGTERM");
        } catch {}
        await until("the new version ended", () => !fs.existsSync(`/proc/${started}`), 15000).catch(() => {});
    }
    await product?.stop();
    fs.rmSync(prefix, { recursive: true, force: true });
});

test("the hub's Check for updates finds N+1 on the local service; Update now installs it and restarts as N+1", async () => {
    const { bar, program, service } = product;
    const published = service.admin("publish-update", artefact, "--version", NEXT_VERSION, "--key", KEY);
    assert.match(published, new RegExp(`^published nelta-${NEXT_VERSION.replaceAll(".", "\\.")}-linux-x86_64\\.tar\\.gz`));

    await bar.evaluate(() => window.nelta.invoke("open_hub", { tab: "settings" }));
    const hub = await program.page("hub");
    await until("the Updates section", () => hub.evaluate(() => Boolean(document.querySelector(".update-row"))).catch(() => false));
    await until("the version shown", async () => (await hub.textContent("#updates-title + p")) === `Nelta ${VERSION}`);

    const row = () => hub.evaluate(() => ({ state: document.querySelector(".update-row").dataset.state, text: document.querySelector(".update-row").textContent }));
    if ((await row()).state === "idle") {
        await hub.evaluate(() => document.querySelector(".update-row").scrollIntoView({ block: "center" }));
        await hub.click(".update-row >> text=Check for updates", { force: true });
    }
    await until("the update ready", async () => {
        const now = await row();
        assert.notEqual(now.state, "error", now.text);
        return now.state === "ready";
    }, 60000);
    assert.equal((await row()).text, `Version ${NEXT_VERSION} is ready.Update now`);
    // Nothing is installed before the user says so.
    assert.equal(fs.readlinkSync(path.join(root, "current")), `versions/${VERSION}`);

    const before = program.log().length;
    await hub.click(".update-row >> text=Update now", { force: true });
    const code = await Promise.race([program.child.exited, new Promise((resolve) => setTimeout(() => resolve("still running"), 60000))]);
    const log = program.log().slice(before);
    assert.equal(code, 0, `the old version ended by itself\n${log}`);
    assert.match(log, new RegExp(`update: Nelta ${NEXT_VERSION.replaceAll(".", "\\.")} started; this version ends`));

    // The install now runs N+1 from its own folder, and N+1 holds the single instance.
    assert.equal(fs.readlinkSync(path.join(root, "current")), `versions/${NEXT_VERSION}`);
    const running = processesOf(path.join(root, "versions", NEXT_VERSION, "bin", "nelta"));
    assert.equal(running.length, 1, `one process of ${NEXT_VERSION}\n${log}`);
    started = running[0];
    assert.ok(log.split("\n").some((line) => line.includes("startup: tray ready, bar loaded")), "the new version came up");
    assert.deepEqual(processesOf(path.join(root, "versions", VERSION, "bin", "nelta")), [], "the old version is gone");
    assert.equal(await program.launch([]), 0, "a later launch is handed to the running N+1");
    assert.ok(fs.existsSync(path.join(root, "versions", VERSION, "bin", "nelta")), "N stays installed beside it");
    // The download's private folder is gone.
    const leftovers = fs.readdirSync(os.tmpdir()).filter((name) => name.startsWith("nelta-update-"));
    assert.deepEqual(leftovers, []);
});
