// Debian's Chromium driven by playwright-core, headless, with a fresh profile per launch.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { chromium } from "playwright-core";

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
