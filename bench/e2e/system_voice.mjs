// The system voice's delay as a user feels it: chords over the GTK document with the engine
// "webspeech" and the voice service stopped, each read to its end. Prints release → the first
// audible sample at the sound server (the null sink's monitor), with the program's own figure
// (the voice's request → its first sample played) as a breakdown line. Figures are printed,
// never asserted.
//
// Run inside the desktop session (see the Makefile's bench target) with NELTA_TEST_PROGRAM,
// NELTA_TEST_SERVER and NELTA_TEST_TEXT_APP set.
import { Product, resetWatch, sleep, until, watched } from "../../tests/e2e/desktop.mjs";
import { KeyPresser, SinkRecorder, fixed, percentile } from "./audible.mjs";

const CHORDS = Number(process.env.NELTA_BENCH_CHORDS || 25);
const READ_LIMIT_MS = 60000;
const TEXT = "Plain start with a bold word and an italic word.";

async function main() {
    const product = await Product.start({ settings: { autoHide: false } });
    const keys = new KeyPresser();
    const sink = new SinkRecorder(product.sound.address, "e2e");
    const audible = [];
    const inProgram = [];
    let warmUp = null;
    try {
        const { bar, program } = product;
        await product.service.stop();
        const settings = await bar.evaluate(() => window.nelta.invoke("get_settings"));
        await bar.evaluate((s) => window.nelta.invoke("save_settings", { settings: s }), { ...settings, provider: "webspeech" });
        await sink.started();
        await product.withTextApp(["--select", "0", String(TEXT.length)], async () => {
            for (let i = 0; i <= CHORDS; i++) {
                await resetWatch(bar);
                const logStart = program.log().length;
                const released = await keys.chord(i % 2 ? 150 : 0, "Control_L", "Alt_L");
                const heard = await sink.firstSoundAfter(released, READ_LIMIT_MS);
                await until("the read's end", async () => (await watched(bar)).statuses.at(-1) === "Done", READ_LIMIT_MS);
                const line = program.linesSince(logStart).find((l) => l.includes("timing: system voice first audio "));
                const own = Number(/first audio (\d+)ms/.exec(line ?? "")?.[1]);
                // The first read after start-up pays one-time costs; it is reported on its own.
                if (i === 0) warmUp = heard === null ? NaN : heard - released;
                else {
                    audible.push(heard === null ? NaN : heard - released);
                    inProgram.push(own);
                }
                sink.forgetBefore(Date.now() - 1000);
                await sleep(300);
            }
        });
        const heardValues = audible.filter(Number.isFinite);
        console.log(`system voice over ${audible.length} chords after one warm-up read (ms)`);
        console.log(
            `release -> audible at the sink: median ${fixed(percentile(heardValues, 50))}, worst ${fixed(Math.max(...heardValues))}` +
                (heardValues.length < audible.length ? ` (${audible.length - heardValues.length} reads never heard)` : "") +
                `; the warm-up read: ${fixed(warmUp)}`,
        );
        const own = inProgram.filter(Number.isFinite);
        console.log(`  breakdown: the voice's request -> its first sample played (the program's own figure): median ${fixed(percentile(own, 50))}, worst ${fixed(Math.max(...own))}`);
    } finally {
        keys.stop();
        sink.stop();
        await product.stop();
    }
}

main().catch((error) => {
    console.error(error);
    process.exit(1);
});
