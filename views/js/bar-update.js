// Updates in the background: checked shortly after start and then every few hours, downloaded
// when there is one, and offered to the user only while the bar is idle and not under the pointer.
//
// The window shell's updater: check({timeout}) answers null (no update) or {version, …};
// download(args, onProgress) resolves once the update is on disk and verified, telling
// onProgress {received, total} on the way; install() installs it; the message dialog answers
// with the label of the button chosen.

export const FIRST_CHECK_MS = 5000;
export const CHECK_EVERY_MS = 6 * 60 * 60 * 1000;
export const CHECK_TIMEOUT_MS = 15000;
export const OFFER_EVERY_MS = 30000;

const errorText = (error) => (typeof error === "string" ? error : error?.message ?? String(error));

// Whole percent of a download; 0 while its length is unknown.
export function downloadPercent({ received, total } = {}) {
    if (!total || !(total > 0)) return 0;
    return Math.min(100, Math.round((Number(received) / total) * 100));
}

function withTimeout(promise, ms, timers) {
    return new Promise((resolve, reject) => {
        const timer = timers.setTimeout(() => reject("timed out"), ms);
        promise.then(
            (value) => {
                timers.clearTimeout(timer);
                resolve(value);
            },
            (error) => {
                timers.clearTimeout(timer);
                reject(error);
            },
        );
    });
}

// One page's update state: idle, checking, none, downloading {version, pct}, ready {version},
// error {message}. `onState` hears every change.
export class UpdateCheck {
    constructor({ updater, onState = () => {}, timers = globalThis }) {
        this.updater = updater;
        this.onState = onState;
        this.timers = timers;
        this.state = { state: "idle" };
        this.downloaded = null;
        this.running = null;
    }

    set(state) {
        this.state = state;
        this.onState(state);
    }

    run() {
        this.running ??= this.runNow().finally(() => {
            this.running = null;
        });
        return this.running;
    }

    async runNow() {
        if (this.downloaded) {
            this.set({ state: "ready", version: this.downloaded.version });
            return;
        }
        this.set({ state: "checking" });
        let update;
        try {
            update = await withTimeout(Promise.resolve(this.updater.check({ timeout: CHECK_TIMEOUT_MS })), CHECK_TIMEOUT_MS, this.timers);
        } catch (error) {
            this.set({ state: "error", message: `Couldn't check for updates: ${errorText(error)}` });
            return;
        }
        if (!update) {
            this.set({ state: "none" });
            return;
        }
        const version = String(update.version ?? "");
        this.set({ state: "downloading", version, pct: 0 });
        try {
            await this.updater.download({ version }, (progress) => {
                const pct = downloadPercent(progress);
                if (this.state.state === "downloading" && this.state.pct !== pct) {
                    this.set({ state: "downloading", version, pct });
                }
            });
        } catch (error) {
            this.set({ state: "error", message: `Update failed: ${errorText(error)}` });
            return;
        }
        this.downloaded = { version };
        this.set({ state: "ready", version });
    }
}

// The bar's part: the schedule, the log lines and the question.
// deps: {shell, log(line), phase(), hovered(), hideBar(), timers}.
export function startUpdates({ shell, log, phase, hovered, hideBar, timers = globalThis }) {
    let offered = false;
    let lastState = null;
    const check = new UpdateCheck({
        updater: shell.updater,
        timers,
        onState(state) {
            // Download progress is not worth a line; every other change is.
            if (state.state === "downloading" && lastState === "downloading") return;
            lastState = state.state;
            log(`update: ${JSON.stringify(state)}`);
        },
    });

    const offer = async () => {
        const ready = check.downloaded;
        if (!ready || offered) return;
        const now = phase();
        if (now !== "idle" || hovered()) {
            log(`update: ${ready.version} waiting (phase ${now}, hover ${hovered()})`);
            return;
        }
        offered = true;
        try {
            const answer = await shell.message(
                `A new update is available (Nelta ${ready.version}). Do you want to update now or later?`,
                { title: "Nelta update", buttons: ["Update now", "Later"] },
            );
            if (answer !== "Update now") return;
            await hideBar();
            await shell.updater.install();
            await shell.restart();
        } catch (error) {
            log(`update prompt failed: ${errorText(error)}`);
        }
    };

    // A program that does not update itself (a build, a system package) says why in its
    // configuration: then nothing is checked, and nothing is logged.
    let unavailable;
    const run = async () => {
        unavailable ??= await Promise.resolve(shell.config?.()).then(
            (config) => config?.updatesUnavailable ?? null,
            () => null,
        );
        if (unavailable) return stop();
        return check.run();
    };
    const first = timers.setTimeout(run, FIRST_CHECK_MS);
    const every = timers.setInterval(run, CHECK_EVERY_MS);
    const offers = timers.setInterval(offer, OFFER_EVERY_MS);
    function stop() {
        timers.clearTimeout(first);
        timers.clearInterval(every);
        timers.clearInterval(offers);
    }
    return { check, stop };
}
