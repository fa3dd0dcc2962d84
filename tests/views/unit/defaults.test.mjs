// The settings' defaults in the views: what the core answers replaces the first-paint values, a
// core that cannot answer leaves them, and they are the core's own values (asked of the real core
// through nelta-headless, which the build names in NELTA_HEADLESS).
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { describe, test } from "node:test";

import { FIRST_PAINT_DEFAULTS } from "../../../views/js/defaults.js";

// A fresh copy of the module, so each case starts before any answer.
let copies = 0;
const freshDefaults = () => import(`../../../views/js/defaults.js?copy=${++copies}`);

describe("settings defaults", () => {
    const cases = [
        ["the core's answer replaces the first-paint values", async () => ({ hotkey: "F9", elevenModelId: "m2" }), { hotkey: "F9", elevenModelId: "m2" }],
        ["a core that fails leaves the first-paint values", async () => Promise.reject("unknown command: get_settings"), {}],
        ["an answer that is no record leaves the first-paint values", async () => ["F9"], {}],
    ];
    for (const [name, answer, changed] of cases) {
        test(name, async () => {
            const { loadSettingsDefaults, settingsDefaults, withDefaults } = await freshDefaults();
            const asked = [];
            const invoke = (command, args) => {
                asked.push([command, args]);
                return answer();
            };
            assert.deepEqual(settingsDefaults(), FIRST_PAINT_DEFAULTS, "before the answer");
            const loaded = await Promise.all([loadSettingsDefaults(invoke), loadSettingsDefaults(invoke)]);
            const expected = { ...FIRST_PAINT_DEFAULTS, ...changed };
            assert.deepEqual(loaded, [expected, expected]);
            assert.deepEqual(settingsDefaults(), expected);
            assert.deepEqual(asked, [["get_settings", { defaults: true }]], "asked once");
            // A record keeps its own fields, the defaults fill the rest.
            assert.deepEqual(withDefaults({ hotkey: "Ctrl+Q", rate: 2 }), { ...expected, hotkey: "Ctrl+Q", rate: 2 });
            assert.deepEqual(withDefaults(null), expected);
        });
    }

    const headless = process.env.NELTA_HEADLESS;
    test("the first-paint values are the core's defaults", { skip: !headless && "NELTA_HEADLESS is not set" }, () => {
        const root = fs.mkdtempSync(path.join(os.tmpdir(), "nelta-defaults-"));
        try {
            const run = spawnSync(headless, ["--config-dir", path.join(root, "config"), "--data-dir", path.join(root, "data")], {
                input: `${JSON.stringify({ id: 1, cmd: "get_settings", args: { defaults: true } })}\n`,
                encoding: "utf8",
                timeout: 30000,
            });
            assert.equal(run.status, 0, run.stderr || String(run.error));
            const reply = run.stdout
                .split("\n")
                .filter((line) => line.startsWith("{"))
                .map((line) => JSON.parse(line))
                .find((line) => line.id === 1);
            assert.ok(reply?.ok, `no answer: ${run.stdout}`);
            for (const [key, value] of Object.entries(FIRST_PAINT_DEFAULTS)) assert.deepEqual([key, reply.ok[key]], [key, value]);
        } finally {
            fs.rmSync(root, { recursive: true, force: true });
        }
    });
});
