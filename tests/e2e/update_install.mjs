// The updater's end-to-end tests share this: a user-level install laid out as the install script
// lays it out, artefacts packed as `nelta-server admin publish-update` takes them, the processes
// running a given program, and the hub's Updates row driven as a user drives it. The test builds
// of version N and N+1 come from the environment (tests/e2e/update_builds).
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

export const CURRENT = process.env.NELTA_TEST_UPDATE_CURRENT;
export const NEXT = process.env.NELTA_TEST_UPDATE_NEXT;
export const KEY = process.env.NELTA_TEST_UPDATE_KEY;
export const VERSION = process.env.NELTA_TEST_UPDATE_VERSION;
export const NEXT_VERSION = process.env.NELTA_TEST_UPDATE_NEXT_VERSION;
assert.ok(CURRENT && NEXT && KEY && VERSION && NEXT_VERSION, "the update test builds are named");

// One version folder as the user-level install holds it. `program` is the path of an executable
// to copy, or { script } for a bin/nelta written out as text.
export function layOutVersion(folder, program) {
    fs.mkdirSync(path.join(folder, "bin"), { recursive: true });
    const bin = path.join(folder, "bin", "nelta");
    if (typeof program === "string") fs.copyFileSync(program, bin);
    else fs.writeFileSync(bin, program.script);
    fs.chmodSync(bin, 0o755);
    fs.mkdirSync(path.join(folder, "share", "nelta"), { recursive: true });
    fs.writeFileSync(path.join(folder, "share", "nelta", "install-kind"), "user\n");
    fs.mkdirSync(path.join(folder, "share", "applications"), { recursive: true });
    fs.writeFileSync(path.join(folder, "share", "applications", "nelta.desktop"), "[Desktop Entry]\nType=Application\nName=Nelta\nExec=nelta\n");
}

// A user-level install of N under a fresh prefix: versions/N, current -> versions/N and the
// launcher <prefix>/bin/nelta, which is what the menu entry starts.
export function installCurrent(name) {
    const prefix = fs.mkdtempSync(path.join(process.env.XDG_RUNTIME_DIR || os.tmpdir(), `nelta-e2e-${name}-`));
    const root = path.join(prefix, "lib", "nelta");
    layOutVersion(path.join(root, "versions", VERSION), CURRENT);
    fs.symlinkSync(`versions/${VERSION}`, path.join(root, "current"));
    fs.mkdirSync(path.join(prefix, "bin"));
    fs.symlinkSync("../lib/nelta/current/bin/nelta", path.join(prefix, "bin", "nelta"));
    // The program's own temporary directory (TMPDIR), so that what it leaves there is its own.
    const temp = path.join(prefix, "tmp");
    fs.mkdirSync(temp, { mode: 0o700 });
    return { prefix, root, launcher: path.join(prefix, "bin", "nelta"), temp };
}

// An artefact for `version`: one folder nelta-<V>/ holding what versions/<V>/ holds.
export function packArtefact(prefix, version, program) {
    const stage = path.join(prefix, `stage-${version}`);
    layOutVersion(path.join(stage, `nelta-${version}`), program);
    const artefact = path.join(prefix, `nelta-${version}-linux-x86_64.tar.gz`);
    execFileSync("tar", ["-czf", artefact, "-C", stage, `nelta-${version}`]);
    return artefact;
}

export function publish(service, artefact, version) {
    const published = service.admin("publish-update", artefact, "--version", version, "--key", KEY);
    assert.match(published, new RegExp(`^published nelta-${escaped(version)}-linux-x86_64\\.tar\\.gz`));
}

export const escaped = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

// The processes whose executable is `program` (a new version starts in a session of its own).
export function processesOf(program) {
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

// The updater's private download folders left in the program's temporary directory.
export function downloadLeftovers(temp) {
    return fs.readdirSync(temp).filter((name) => name.startsWith("nelta-update-"));
}

// The hub's Settings tab, scrolled to its Updates row.
export async function openUpdates(program, bar, until) {
    await bar.evaluate(() => window.nelta.invoke("open_hub", { tab: "settings" }));
    const hub = await program.page("hub");
    await until("the Updates section", () => hub.evaluate(() => Boolean(document.querySelector(".update-row"))).catch(() => false));
    await until("the version shown", async () => (await hub.textContent("#updates-title + p")) === `Nelta ${VERSION}`);
    return hub;
}

export const updateRow = (hub) =>
    hub.evaluate(() => ({ state: document.querySelector(".update-row").dataset.state, text: document.querySelector(".update-row").textContent }));

// "Check for updates" until the row says `version` is ready.
export async function checkUntilReady(hub, version, until) {
    if ((await updateRow(hub)).state === "idle") {
        await hub.evaluate(() => document.querySelector(".update-row").scrollIntoView({ block: "center" }));
        await hub.click(".update-row >> text=Check for updates", { force: true });
    }
    await until(
        "the update ready",
        async () => {
            const now = await updateRow(hub);
            assert.notEqual(now.state, "error", now.text);
            return now.state === "ready";
        },
        60000,
    );
    assert.equal((await updateRow(hub)).text, `Version ${version} is ready.Update now`);
}
