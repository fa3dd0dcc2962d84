// The program as users install it, run for real inside a private desktop session: the Debian
// packages unpacked into a temporary root (dpkg -x) and their nelta and nelta-server started from
// there with a fresh home, through a first read; and the user-level tarball installed under a
// temporary prefix by packaging/install-user.sh and started through its launcher. Each registers
// the nelta:// handler for the user, naming what it was started as, not a build tree.
//
// NELTA_TEST_DEB_DIR holds nelta_<V>_amd64.deb and nelta-server_<V>_amd64.deb, NELTA_TEST_TARBALL
// is nelta-<V>-linux-x86_64.tar.gz, NELTA_TEST_INSTALL_USER the installer, NELTA_TEST_VERSION V.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

const VERSION = process.env.NELTA_TEST_VERSION;
const DEB_DIR = process.env.NELTA_TEST_DEB_DIR;
const TARBALL = process.env.NELTA_TEST_TARBALL;
const INSTALL_USER = process.env.NELTA_TEST_INSTALL_USER;
const BUILD_SERVER = process.env.NELTA_TEST_SERVER;
const READ_LIMIT_MS = 60000;

// The end-to-end helpers take the program and the service from the environment when they are
// loaded; each install gets its own instance of them.
async function helpersFor(program, server, instance) {
    process.env.NELTA_TEST_PROGRAM = program;
    process.env.NELTA_TEST_SERVER = server;
    return import(`../e2e/desktop.mjs?install=${instance}`);
}

function scratch(name) {
    const base = process.env.XDG_RUNTIME_DIR || "/tmp";
    return fs.realpathSync(fs.mkdtempSync(path.join(base, `nelta-packaging-${name}-`)));
}

// The user's scheme handler entry that the program writes at start.
const schemeEntry = (program) =>
    fs.readFileSync(path.join(program.root, "home", ".local", "share", "applications", "com.tarnwick.nelta.desktop"), "utf8");
const autostartEntry = (program) =>
    fs.readFileSync(path.join(program.root, "home", ".config", "autostart", "com.tarnwick.nelta.desktop"), "utf8");

test("the Debian packages, unpacked into a temporary root, read a selection on a fresh home", async () => {
    const root = scratch("deb");
    try {
        for (const name of [`nelta_${VERSION}_amd64.deb`, `nelta-server_${VERSION}_amd64.deb`]) {
            execFileSync("dpkg", ["-x", path.join(DEB_DIR, name), root]);
        }
        const program = path.join(root, "usr", "bin", "nelta");
        assert.equal(fs.readFileSync(path.join(root, "usr", "share", "nelta", "install-kind"), "utf8"), "deb\n");
        const { Product, TextApp, chord, movePointer, resetWatch, until, watched } = await helpersFor(
            program,
            path.join(root, "usr", "bin", "nelta-server"),
            "deb",
        );

        const product = await Product.start({ settings: { autoHide: false } });
        try {
            const { bar } = product;
            const paragraph = TextApp.FIRST;
            await product.withTextApp(["--select", "0", String(paragraph.length)], async () => {
                movePointer(900, 400);
                await resetWatch(bar);
                await chord("Control_L", "Alt_L");
                await until("a word lit", async () => (await watched(bar)).words.length > 0, READ_LIMIT_MS);
                await until("the read's end", async () => (await watched(bar)).statuses.includes("Done"), READ_LIMIT_MS);
                const { words, total } = await watched(bar);
                assert.ok(total >= 5, `the paragraph laid out as words (${total})`);
                assert.equal(words.at(-1).index, total - 1, "read through to the last word");
                const read = await until("the read in the read log", () =>
                    product.program.reads().find((r) => r.completed === 1),
                );
                assert.equal(read.text, paragraph);
                assert.equal(read.source_app, "Text App");
            });

            // The handler the program registered for the user starts the unpacked program, as the
            // package's own menu entry starts /usr/bin/nelta when installed for real.
            const entry = schemeEntry(product.program);
            assert.match(entry, /^MimeType=x-scheme-handler\/nelta;$/m);
            assert.equal(entry.match(/^Exec=(.*)$/m)?.[1], `"${program}" %u`);
        } finally {
            await product.stop();
        }
    } finally {
        fs.rmSync(root, { recursive: true, force: true });
    }
});

test("the user-level tarball, installed under a prefix, starts through its launcher and registers it", async () => {
    const prefix = scratch("user");
    try {
        execFileSync(INSTALL_USER, [TARBALL, "--prefix", prefix], { stdio: ["ignore", "pipe", "pipe"] });
        const launcher = path.join(prefix, "bin", "nelta");
        assert.equal(fs.readlinkSync(path.join(prefix, "lib", "nelta", "current")), `versions/${VERSION}`);
        assert.equal(
            fs.readFileSync(path.join(prefix, "lib", "nelta", "current", "share", "nelta", "install-kind"), "utf8"),
            "user\n",
        );
        // A plain path needs no escapes inside the entries' quotes.
        assert.match(launcher, /^[\w/.-]+$/);
        const menu = fs.readFileSync(path.join(prefix, "share", "applications", "nelta.desktop"), "utf8");
        assert.equal(menu.match(/^Exec=(.*)$/m)?.[1], `"${launcher}" %u`);

        // The service comes from the build: only the program is installed this way.
        const { Product } = await helpersFor(launcher, BUILD_SERVER, "user");
        const product = await Product.start({ settings: { launchAtLogin: true } });
        try {
            const program = product.program;
            // The running process is the versioned copy, yet the entries name the launcher, so
            // an update that switches `current` switches what they start.
            const exe = fs.readlinkSync(`/proc/${program.child.process.pid}/exe`);
            assert.equal(exe, path.join(prefix, "lib", "nelta", "versions", VERSION, "bin", "nelta"));
            assert.equal(schemeEntry(program).match(/^Exec=(.*)$/m)?.[1], `"${launcher}" %u`);
            assert.equal(autostartEntry(program).match(/^Exec=(.*)$/m)?.[1], `"${launcher}" --minimized`);
        } finally {
            await product.stop();
        }
    } finally {
        fs.rmSync(prefix, { recursive: true, force: true });
    }
});
