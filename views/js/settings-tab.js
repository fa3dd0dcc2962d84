// The hub's Settings tab: the account panel, then every setting in one copy of the settings
// record, edited locally and stored as a whole by Save (or Test voice).

import { invoke, shell } from "./bridge.js";
import { downloadPercent } from "./bar-update.js";
import { createAccountPanel } from "./account-panel.js";
import { loadSettingsDefaults } from "./defaults.js";
import { button, checkbox, el, input, message, section } from "./dom.js";
import { RECORDER_HINT, createRecorder } from "./hotkey-recorder.js";
import { SAMPLE_TEXT } from "./settings-model.js";
import { languageSection, voiceSection } from "./settings-voice.js";

export const CLOSE_AFTER_SAVE_MS = 350;
export const UPDATE_CHECK_TIMEOUT_MS = 15000;



function hotkeySection(copy) {
    const node = section("settings-section", "Hotkey", "hotkey-title");
    const read = createRecorder({ id: "hotkey-read", value: copy.hotkey, label: "Read hotkey", onChange: (value) => (copy.hotkey = value) });
    const snip = createRecorder({ id: "hotkey-snip", value: copy.snipHotkey, label: "Snip hotkey", onChange: (value) => (copy.snipHotkey = value) });
    const snipHint = el("p", "hint");
    snipHint.append(
        el("strong", "", "Snip and read."),
        " Drag a box over anything on screen, a screenshot, a scanned PDF, a video subtitle, and Nelta recognises the text and reads it, translating if you've set a language.",
    );
    const row = (label, recorder) => {
        const line = el("div", "hotkey-row");
        line.append(el("span", "hotkey-label", label), recorder.element);
        return line;
    };
    node.append(
        row("Read", read),
        el("p", "hint", `Press once to read the selection, again to pause or resume. ${RECORDER_HINT}`),
        row("Snip", snip),
        snipHint,
    );
    return { element: node, recorders: [read, snip] };
}

function playbackSection(copy) {
    const node = section("settings-section", "Playback", "playback-title");
    const value = el("output", "rate-value", `${Number(copy.rate).toFixed(1)}×`);
    const slider = input({ type: "range", min: "0.5", max: "3", step: "0.1", value: String(copy.rate), id: "rate" });
    slider.setAttribute("aria-valuetext", value.textContent);
    slider.addEventListener("input", () => {
        copy.rate = Math.round(Number(slider.value) * 10) / 10;
        value.textContent = `${copy.rate.toFixed(1)}×`;
        slider.setAttribute("aria-valuetext", value.textContent);
    });
    const speed = el("div", "field rate");
    const label = el("label", "", "Speed");
    label.htmlFor = "rate";
    const line = el("div", "inline");
    line.append(slider, value);
    speed.append(label, line);
    node.append(
        speed,
        checkbox("auto-hide", "Hide the Read Bar automatically when reading ends", copy.autoHide, (on) => (copy.autoHide = on)),
        checkbox("duck-audio", "Mute other apps while Nelta is reading", copy.duckAudio, (on) => (copy.duckAudio = on)),
        checkbox("skip-emoji", "Skip emoji and symbols instead of reading them out", copy.skipEmoji, (on) => (copy.skipEmoji = on)),
    );
    return node;
}

function historySection(copy) {
    const node = section("settings-section", "History & stats", "history-settings-title");
    node.append(
        checkbox("keep-history", "Keep the text of what I read, so I can read it again from Home", copy.keepHistory, (on) => (copy.keepHistory = on)),
        el("p", "hint", "Word counts, time and app names are always kept for your stats. Everything stays on this computer."),
    );
    return node;
}

function startupSection(copy, footer) {
    const node = section("settings-section", "Startup & privacy", "startup-title");
    node.append(
        checkbox("launch-at-login", "Start Nelta when I sign in to this computer", copy.launchAtLogin, async (on, box) => {
            // Applied at once, not with Save.
            try {
                await invoke("set_launch_at_login", { enabled: on });
                copy.launchAtLogin = on;
            } catch (failure) {
                box.checked = !on;
                footer.say(String(failure), true);
            }
        }),
        checkbox("telemetry", "Send anonymous crash reports and a daily health ping", copy.telemetry, (on) => (copy.telemetry = on)),
        el("p", "hint", "Version, OS and counts only, under a random id. Never the text you read, never your keys."),
    );
    return node;
}

function helpSection() {
    const node = section("settings-section", "Help", "help-title");
    const feedback = button("link", "Send feedback");
    feedback.addEventListener("click", () => invoke("send_feedback").catch(() => {}));
    const tour = button("link", "Show the welcome tour again");
    tour.addEventListener("click", () => invoke("open_onboarding").catch(() => {}));
    const links = el("div", "link-row");
    links.append(feedback, tour);
    node.append(links);
    return node;
}

// The update row: idle, checking, none, downloading, ready or error; or, where the program does
// not update itself (a build, a system package), the reason, with nothing to check.
function updatesSection() {
    const node = section("settings-section", "Updates", "updates-title");
    const version = el("p", "", "Nelta …");
    const row = el("div", "update-row");
    row.setAttribute("aria-live", "polite");
    let downloaded = null;
    const hint = el("p", "hint", "Updates download in the background. Nelta asks before installing one.");
    node.append(version, row, hint);
    shell.appVersion().then(
        (v) => (version.textContent = `Nelta ${v}`),
        () => {},
    );

    function show(state) {
        row.dataset.state = state.kind;
        if (state.kind === "idle") {
            const check = button("link", "Check for updates");
            check.addEventListener("click", checkForUpdate);
            row.replaceChildren(check);
        } else if (state.kind === "unavailable") {
            row.replaceChildren(el("p", "", state.message));
            hint.hidden = true;
        } else if (state.kind === "checking") {
            row.replaceChildren(el("p", "", "Checking…"));
        } else if (state.kind === "none") {
            row.replaceChildren(el("p", "", "You're on the latest version."));
        } else if (state.kind === "downloading") {
            row.replaceChildren(el("p", "", `Downloading ${state.version}… ${state.pct}%`));
        } else if (state.kind === "ready") {
            const install = button("link", "Update now");
            install.addEventListener("click", async () => {
                try {
                    await shell.updater.install();
                    await shell.restart();
                } catch (error) {
                    show({ kind: "error", message: `Update failed: ${error}` });
                }
            });
            row.replaceChildren(el("p", "", `Version ${state.version} is ready.`), install);
        } else {
            const failure = el("p", "form-error", state.message);
            row.replaceChildren(failure);
        }
    }

    async function checkForUpdate() {
        if (downloaded) return show({ kind: "ready", version: downloaded.version });
        show({ kind: "checking" });
        let update;
        try {
            update = await shell.updater.check({ timeout: UPDATE_CHECK_TIMEOUT_MS });
        } catch (error) {
            return show({ kind: "error", message: `Couldn't check for updates: ${error}` });
        }
        if (!update) return show({ kind: "none" });
        try {
            show({ kind: "downloading", version: update.version, pct: 0 });
            let shown = 0;
            await shell.updater.download({ version: update.version }, (progress) => {
                const pct = downloadPercent(progress);
                if (pct === shown || row.dataset.state !== "downloading") return;
                shown = pct;
                show({ kind: "downloading", version: update.version, pct });
            });
            downloaded = update;
            show({ kind: "ready", version: update.version });
        } catch (error) {
            show({ kind: "error", message: `Update failed: ${error}` });
        }
    }

    show({ kind: "idle" });
    shell.config().then(
        (config) => {
            if (config?.updatesUnavailable && row.dataset.state === "idle") {
                show({ kind: "unavailable", message: config.updatesUnavailable });
            }
        },
        () => {},
    );
    return node;
}

function footerBar(save, testVoice) {
    const node = el("footer", "settings-footer");
    const note = message("footer-note", "status");
    const test = button("button secondary", "Test voice");
    const store = button("button primary", "Save");
    test.addEventListener("click", testVoice);
    store.addEventListener("click", save);
    node.append(note, test, store);
    return {
        element: node,
        say(text, failed = false) {
            note.textContent = text;
            note.classList.toggle("failed", failed);
            note.setAttribute("role", failed ? "alert" : "status");
        },
    };
}

// The tab; it lives as long as the hub's signed-in view, so edits survive switching tabs.
export function createSettingsTab() {
    const root = el("div", "settings-tab");
    root.setAttribute("role", "tabpanel");
    const account = createAccountPanel();
    let copy = null;

    async function save() {
        try {
            await invoke("save_settings", { settings: copy });
            footer.say("Saved");
            return true;
        } catch (failure) {
            footer.say(String(failure), true);
            return false;
        }
    }

    const footer = footerBar(
        async () => {
            if (await save()) setTimeout(() => shell.window.close().catch(() => {}), CLOSE_AFTER_SAVE_MS);
        },
        async () => {
            if (await save()) invoke("test_read", { text: SAMPLE_TEXT }).catch((failure) => footer.say(String(failure), true));
        },
    );

    const accountSection = section("settings-section", "Account", "account-title");
    accountSection.append(account.element);
    root.append(accountSection, el("p", "loading", "Loading…"));

    async function load() {
        let settings;
        try {
            // The core's defaults too: a language change may fall back to the default voice.
            [settings] = await Promise.all([invoke("get_settings"), loadSettingsDefaults(invoke)]);
        } catch (failure) {
            root.lastChild.replaceWith(message("load-error"));
            root.lastChild.textContent = String(failure);
            return;
        }
        // The hub always stores the cloud voices' provider.
        copy = { ...settings, provider: "nelta" };
        const voice = voiceSection(copy);
        const sections = [
            hotkeySection(copy).element,
            voice.element,
            languageSection(copy, { onLanguage: voice.render }).element,
            playbackSection(copy),
            historySection(copy),
            startupSection(copy, footer),
            helpSection(),
            updatesSection(),
            footer.element,
        ];
        root.lastChild.replaceWith(...sections);
    }

    load();
    return {
        element: root,
        update: (status) => account.update(status),
    };
}
