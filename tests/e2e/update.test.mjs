// A user-level install updates itself: version N, installed as the install layout has it, finds
// N+1 published on the local service (after an update address where nothing answers), downloads
// and verifies it from the hub's "Check for updates", and "Update now" switches the install to
// N+1 and restarts into it. Both builds trust a key made for this test when they were built.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import {
    NEXT,
    NEXT_VERSION,
    VERSION,
    checkUntilReady,
    downloadLeftovers,
    escaped,
    installCurrent,
    layOutVersion,
    openUpdates,
    packArtefact,
    processesOf,
    publish,
} from "./update_install.mjs";

const { prefix, root, launcher, temp } = installCurrent("update");
const artefact = packArtefact(prefix, NEXT_VERSION, NEXT);
// A version the install script installed before N and keeps as the previous one: once N+1 has
// started, only N+1 and N are kept.
const OLDER_VERSION = VERSION.replace(/\d+$/, (patch) => String(Number(patch) - 1));
layOutVersion(path.join(root, "versions", OLDER_VERSION), { script: "#!/bin/sh\nexit 0\n" });
fs.writeFileSync(path.join(root, "previous"), `${OLDER_VERSION}\n`);

// The program the session starts is the install's own link, as the menu entry starts it.
process.env.NELTA_TEST_PROGRAM = launcher;
const { Product, until } = await import("./desktop.mjs");

let product;
let started = null; // the new version's process id, once there is one

before(async () => {
    product = await Product.start({ settings: { autoHide: false }, env: { TMPDIR: temp } });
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
    publish(service, artefact, NEXT_VERSION);
    const hub = await openUpdates(program, bar, until);
    await checkUntilReady(hub, NEXT_VERSION, until);
    // Nothing is installed before the user says so.
    assert.equal(fs.readlinkSync(path.join(root, "current")), `versions/${VERSION}`);

    const before = program.log().length;
    await hub.click(".update-row >> text=Update now", { force: true });
    const code = await Promise.race([program.child.exited, new Promise((resolve) => setTimeout(() => resolve("still running"), 60000))]);
    const log = program.log().slice(before);
    assert.equal(code, 0, `the old version ended by itself\n${log}`);
    assert.match(log, new RegExp(`update: Nelta ${escaped(NEXT_VERSION)} started; this version ends`));

    // The install now runs N+1 from its own folder, and N+1 holds the single instance.
    assert.equal(fs.readlinkSync(path.join(root, "current")), `versions/${NEXT_VERSION}`);
    const running = processesOf(path.join(root, "versions", NEXT_VERSION, "bin", "nelta"));
    assert.equal(running.length, 1, `one process of ${NEXT_VERSION}\n${log}`);
    started = running[0];
    assert.ok(log.split("\n").some((line) => line.includes("startup: tray ready, bar loaded")), "the new version came up");
    assert.deepEqual(processesOf(path.join(root, "versions", VERSION, "bin", "nelta")), [], "the old version is gone");
    assert.equal(await program.launch([]), 0, "a later launch is handed to the running N+1");
    assert.ok(fs.existsSync(path.join(root, "versions", VERSION, "bin", "nelta")), "N stays installed beside it");
    assert.deepEqual(fs.readdirSync(path.join(root, "versions")).sort(), [VERSION, NEXT_VERSION].sort(), "older versions are removed");
    assert.equal(fs.readFileSync(path.join(root, "previous"), "utf8"), `${VERSION}\n`, "N is the one to go back to");
    // The download's private folder is gone.
    assert.deepEqual(downloadLeftovers(temp), []);
});
