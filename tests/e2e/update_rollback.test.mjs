// A user-level install of N is offered a correctly signed update whose program cannot start: one
// that fails at once, as a build missing a library does, and one that never says it has started.
// After "Update now" the old version must still be there for the user: running, holding the
// single instance and the hotkey, its install pointing at N again with nothing of the update
// left, its tray icon back (hidden only while the new version was starting), and the user told
// in words what happened.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import {
    NEXT_VERSION,
    VERSION,
    checkUntilReady,
    downloadLeftovers,
    escaped,
    installCurrent,
    openUpdates,
    packArtefact,
    processesOf,
    publish,
    updateRow,
} from "./update_install.mjs";

const { prefix, root, launcher, temp } = installCurrent("update-rollback");
// The version after N+1, for the second broken update.
const LATER_VERSION = NEXT_VERSION.replace(/\d+$/, (patch) => String(Number(patch) + 1));
// Where the silent version's helper process writes its id.
const helperPidFile = path.join(prefix, "helper.pid");
const failing = packArtefact(prefix, NEXT_VERSION, {
    script: "#!/bin/sh\necho 'nelta: error while loading shared libraries: libQt6Missing.so.6' >&2\nexit 127\n",
});
const silent = packArtefact(prefix, LATER_VERSION, {
    script: `#!/bin/sh\nsleep 600 &\necho $! > '${helperPidFile}'\nwait\n`,
});

process.env.NELTA_TEST_PROGRAM = launcher;
const { Product, TextApp, chord, resetWatch, until, watched } = await import("./desktop.mjs");

let product;

before(async () => {
    // A panel's tray host, so that the program's icon is on the session bus where it can be seen.
    product = await Product.start({ settings: { autoHide: false }, env: { TMPDIR: temp }, trayHost: true });
});

after(async () => {
    await product?.stop();
    fs.rmSync(prefix, { recursive: true, force: true });
});

// Whether a tray icon registered under `name` is shown: a hidden icon gives its name up.
function trayIconShown(name) {
    const reply = execFileSync(
        "dbus-send",
        ["--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", `string:${name}`],
        { encoding: "utf8" },
    );
    return /boolean true/.test(reply);
}

// The program's tray icon right now: the last registration and how many there were.
async function trayIcon() {
    await until("the tray icon registered", () => product.tray.items().length > 0, 15000);
    const items = product.tray.items();
    return { name: items.at(-1), registrations: items.length };
}

// "Update now" on the hub's ready row, with `meanwhile` run while the old version waits for the
// new one; resolves to the log written from then on once the old version has said that it stays.
async function updateNow(hub, version, meanwhile = async () => {}) {
    const { program } = product;
    const from = program.log().length;
    await hub.click(".update-row >> text=Update now", { force: true });
    await meanwhile();
    await until(
        "the old version staying",
        () => program.log().slice(from).includes(`update: Nelta ${version} did not start`) || !program.child.running,
        60000,
    );
    return program.log().slice(from);
}

// Everything a user relies on is as it was before the update, and nothing of it is left.
async function assertStayed(hub, version, log, icon) {
    const { program, bar } = product;
    // The icon hidden for the handover is shown again.
    await until("the tray icon shown again", () => {
        const items = product.tray.items();
        return items.length > icon.registrations && trayIconShown(items.at(-1));
    });
    assert.ok(program.child.running, `the old version runs on\n${log}`);
    assert.deepEqual(processesOf(path.join(root, "versions", VERSION, "bin", "nelta")), [program.child.process.pid], "one process, the old one");
    await until("the hub told the user", async () => (await updateRow(hub)).state === "error");
    assert.equal((await updateRow(hub)).text, `Update failed: Nelta ${version} could not start, so Nelta ${VERSION} stays in use.`);
    assert.equal(fs.readlinkSync(path.join(root, "current")), `versions/${VERSION}`);
    assert.deepEqual(fs.readdirSync(path.join(root, "versions")), [VERSION], "the update's folder is gone");
    assert.equal(fs.existsSync(path.join(root, "previous")), false, "no previous version was made up");
    assert.deepEqual(downloadLeftovers(temp), [], "the download's private folder is gone");
    // Its pages still answer over the remote-debugging port, and a later start is handed to it.
    assert.equal((await bar.evaluate(() => window.nelta.invoke("auth_status"))).signedIn, true);
    assert.equal(await hub.evaluate(() => document.querySelector("#updates-title").textContent), "Updates");
    assert.equal(await program.launch([]), 0, "a later launch is handed to the running version");
    assert.deepEqual(processesOf(path.join(root, "versions", VERSION, "bin", "nelta")), [program.child.process.pid]);
}

// The read hotkey still reads the selection in another application.
async function readWithTheHotkey() {
    const { bar } = product;
    await product.withTextApp(["--select", "0", String(TextApp.FIRST.length)], async () => {
        await resetWatch(bar);
        await chord("Control_L", "Alt_L");
        await until("the selection read", async () => (await watched(bar)).reads.some((r) => r.text === TextApp.FIRST), 30000);
    });
}

test("N+1 that fails at once: N runs on with its install, instance and hotkey, and the user is told", async () => {
    const { bar, program, service } = product;
    publish(service, failing, NEXT_VERSION);
    const hub = await openUpdates(program, bar, until);
    await checkUntilReady(hub, NEXT_VERSION, until);
    const icon = await trayIcon();
    assert.ok(trayIconShown(icon.name), "the tray icon is shown before the update");

    const log = await updateNow(hub, NEXT_VERSION);
    assert.match(
        log,
        new RegExp(`update: Nelta ${escaped(NEXT_VERSION)} did not start \\(it exited with code 127 before it started\\); Nelta ${escaped(VERSION)} stays`),
    );
    await assertStayed(hub, NEXT_VERSION, log, icon);
    await readWithTheHotkey();
});

test("a version that never says it started is ended with what it started, after the wait", async () => {
    const { bar, program, service } = product;
    publish(service, silent, LATER_VERSION);
    await bar.evaluate(() => window.nelta.invoke("open_hub", { tab: "settings" }));
    const hub = await program.page("hub");
    // A fresh page: the earlier failure is no longer shown.
    await hub.reload();
    await until("the hub's bridge", () => hub.evaluate(() => Boolean(window.nelta && document.querySelector(".update-row"))).catch(() => false));
    await checkUntilReady(hub, LATER_VERSION, until);
    const icon = await trayIcon();

    // Two versions run side by side while the old one waits: only one icon may show.
    const log = await updateNow(hub, LATER_VERSION, () =>
        until("the old version's tray icon hidden during the handover", () => !trayIconShown(icon.name)),
    );
    assert.match(
        log,
        new RegExp(`update: Nelta ${escaped(LATER_VERSION)} did not start \\(it did not report that it started within 20 s\\); Nelta ${escaped(VERSION)} stays`),
    );
    const helper = Number(fs.readFileSync(helperPidFile, "utf8"));
    await until("its helper ended", () => {
        try {
            return fs.readFileSync(`/proc/${helper}/stat`, "utf8").split(") ")[1].startsWith("Z");
        } catch {
            return true;
        }
    });
    await assertStayed(hub, LATER_VERSION, log, icon);
    await readWithTheHotkey();
});
