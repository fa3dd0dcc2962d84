import assert from "node:assert/strict";
import { afterEach, beforeEach, describe, mock, test } from "node:test";

import { CHECK_EVERY_MS, UpdateCheck, downloadPercent, startUpdates } from "../../../views/js/bar-update.js";

// A window shell whose updater and dialog answer as scripted and say what was asked of them.
function fakeShell({ update = { version: "0.4.0" }, check = null, answer = "Later", download = null } = {}) {
    const asked = [];
    return {
        asked,
        updater: {
            check: (args) => {
                asked.push(["check", args]);
                return check ? check() : Promise.resolve(update);
            },
            download: (args, onProgress) => {
                asked.push(["download", args]);
                return download ? download(onProgress) : Promise.resolve();
            },
            install: () => {
                asked.push(["install"]);
                return Promise.resolve();
            },
        },
        message: (text, options) => {
            asked.push(["message", text, options]);
            return typeof answer === "function" ? answer() : Promise.resolve(answer);
        },
        restart: () => {
            asked.push(["restart"]);
            return Promise.resolve();
        },
    };
}

const flush = async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
};

async function advance(ms) {
    mock.timers.tick(ms);
    await flush();
}

describe("update prompt", () => {
    let running = null;
    beforeEach(() => mock.timers.enable({ apis: ["setTimeout", "setInterval"] }));
    afterEach(() => {
        running?.stop();
        running = null;
        mock.timers.reset();
    });

    function start(shell, view = { phase: "idle", hovered: false }) {
        const lines = [];
        let hidden = 0;
        running = startUpdates({
            shell,
            log: (line) => lines.push(line),
            phase: () => view.phase,
            hovered: () => view.hovered,
            hideBar: () => {
                hidden++;
                return Promise.resolve();
            },
        });
        return { lines, hidden: () => hidden };
    }

    test("checks 5 s after start, downloads, and asks once while idle; Update now installs and restarts", async () => {
        const shell = fakeShell({ answer: "Update now" });
        const view = { phase: "playing", hovered: false };
        const run = start(shell, view);
        await advance(4999);
        assert.deepEqual(shell.asked, []);
        await advance(1);
        assert.deepEqual(shell.asked.slice(0, 2), [["check", { timeout: 15000 }], ["download", { version: "0.4.0" }]]);
        assert.deepEqual(run.lines, [
            'update: {"state":"checking"}',
            'update: {"state":"downloading","version":"0.4.0","pct":0}',
            'update: {"state":"ready","version":"0.4.0"}',
        ]);

        // Busy or under the pointer: it waits and says why.
        await advance(25000);
        assert.equal(run.lines.at(-1), "update: 0.4.0 waiting (phase playing, hover false)");
        view.phase = "idle";
        view.hovered = true;
        await advance(30000);
        assert.equal(run.lines.at(-1), "update: 0.4.0 waiting (phase idle, hover true)");
        assert.equal(shell.asked.filter((a) => a[0] === "message").length, 0);

        view.hovered = false;
        await advance(30000);
        const message = shell.asked.find((a) => a[0] === "message");
        assert.deepEqual(message, [
            "message",
            "A new update is available (Nelta 0.4.0). Do you want to update now or later?",
            { title: "Nelta update", buttons: ["Update now", "Later"] },
        ]);
        assert.equal(run.hidden(), 1);
        assert.deepEqual(shell.asked.slice(-2), [["install"], ["restart"]]);

        // Offered once only.
        await advance(60000);
        assert.equal(shell.asked.filter((a) => a[0] === "message").length, 1);
    });

    test("a program that does not update itself checks nothing and logs nothing", async () => {
        for (const reason of ["Updates come with your build.", "Nelta was installed from a system package: updates come from the package manager."]) {
            const shell = { ...fakeShell(), config: () => Promise.resolve({ elevenLabsSocket: "", updatesUnavailable: reason }) };
            const run = start(shell);
            await advance(5000 + CHECK_EVERY_MS * 2);
            assert.deepEqual(shell.asked, []);
            assert.deepEqual(run.lines, []);
            running.stop();
        }
        // Where it does update itself, the configuration says nothing and the check runs.
        const shell = { ...fakeShell({ update: null }), config: () => Promise.resolve({ elevenLabsSocket: "", updatesUnavailable: null }) };
        start(shell);
        await advance(5000);
        assert.deepEqual(shell.asked, [["check", { timeout: 15000 }]]);
    });

    test("Later leaves everything as it is; the next check finds the download already made", async () => {
        const shell = fakeShell({ answer: "Later" });
        const run = start(shell);
        await advance(5000);
        await advance(30000);
        assert.equal(shell.asked.filter((a) => a[0] === "message").length, 1);
        assert.equal(run.hidden(), 0);
        assert.ok(!shell.asked.some((a) => a[0] === "install"));
        await advance(CHECK_EVERY_MS);
        assert.equal(shell.asked.filter((a) => a[0] === "check").length, 1);
        assert.equal(run.lines.at(-1), 'update: {"state":"ready","version":"0.4.0"}');
    });

    test("failures: a check that never answers, a failed download, a failed prompt", async () => {
        let shell = fakeShell({ check: () => new Promise(() => {}) });
        let run = start(shell);
        await advance(5000);
        await advance(15000);
        assert.equal(run.lines.at(-1), 'update: {"state":"error","message":"Couldn\'t check for updates: timed out"}');
        running.stop();

        shell = fakeShell({ download: () => Promise.reject("disk full") });
        run = start(shell);
        await advance(5000);
        assert.equal(run.lines.at(-1), 'update: {"state":"error","message":"Update failed: disk full"}');
        await advance(30000);
        assert.ok(!shell.asked.some((a) => a[0] === "message"));
        running.stop();

        shell = fakeShell({ answer: () => Promise.reject(new Error("no dialog")) });
        run = start(shell);
        await advance(5000);
        await advance(30000);
        assert.equal(run.lines.at(-1), "update prompt failed: no dialog");

        shell = fakeShell({ update: null });
        running.stop();
        run = start(shell);
        await advance(5000);
        assert.deepEqual(run.lines, ['update: {"state":"checking"}', 'update: {"state":"none"}']);
    });
});

describe("download progress", () => {
    test("the state follows the download's whole percent; an unknown length stays at 0", async () => {
        const states = [];
        const shell = fakeShell({
            update: { version: "0.3.19" },
            download: async (onProgress) => {
                onProgress({ version: "0.3.19", received: 0, total: 400 });
                onProgress({ version: "0.3.19", received: 101, total: 400 });
                onProgress({ version: "0.3.19", received: 100, total: 400 });
                onProgress({ version: "0.3.19", received: 400, total: 400 });
            },
        });
        const check = new UpdateCheck({ updater: shell.updater, onState: (state) => states.push(state) });
        await check.run();
        assert.deepEqual(states, [
            { state: "checking" },
            { state: "downloading", version: "0.3.19", pct: 0 },
            { state: "downloading", version: "0.3.19", pct: 25 },
            { state: "downloading", version: "0.3.19", pct: 100 },
            { state: "ready", version: "0.3.19" },
        ]);
        assert.equal(downloadPercent({ received: 5000, total: null }), 0);
        assert.equal(downloadPercent({ received: 1, total: 3 }), 33);
        assert.equal(downloadPercent({ received: 2, total: 3 }), 67);
    });
});
