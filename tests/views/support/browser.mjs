// Debian's Chromium driven by playwright-core, headless, with a fresh profile per launch.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { after, before } from "node:test";

import { chromium } from "playwright-core";

import { startServer } from "./server.mjs";

export const CHROMIUM = "/usr/bin/chromium";

export async function launchBrowser() {
    const profile = fs.mkdtempSync(path.join(os.tmpdir(), "views-profile-"));
    const args = [
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--autoplay-policy=no-user-gesture-required",
    ];
    if (process.getuid?.() === 0) args.unshift("--no-sandbox");
    const context = await chromium.launchPersistentContext(profile, {
        executablePath: CHROMIUM,
        headless: true,
        args,
    });
    return {
        context,
        async newPage() {
            const page = await context.newPage();
            page.on("pageerror", (error) => console.error(`page error: ${error.message}`));
            return page;
        },
        async close() {
            await context.close();
            fs.rmSync(profile, { recursive: true, force: true });
        },
    };
}

// A test file's browser and page server: started before its tests, stopped after them. The
// returned object's `browser` and `server` are set once the tests run.
export function browserSuite(options = {}) {
    const suite = { browser: null, server: null };
    before(async () => {
        suite.server = await startServer(options);
        suite.browser = await launchBrowser();
    });
    after(async () => {
        await suite.browser?.close();
        await suite.server?.close();
    });
    return suite;
}
