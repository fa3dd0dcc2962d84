// The first-run tour: welcome, account, hotkeys, voice, a try-out and done. It edits a copy of
// the settings, saves it on the hotkey and voice steps, and marks the tour finished at the end.

import { invoke, listen } from "./bridge.js";
import { loadSettingsDefaults, settingsDefaults } from "./defaults.js";
import { button, el } from "./dom.js";
import { RECORDER_HINT, createRecorder } from "./hotkey-recorder.js";
import { createSigninForm } from "./signin-form.js";
import { ENGLISH_VOICES } from "./voices.js";

export const STEPS = ["welcome", "account", "hotkey", "voice", "try", "done"];
const MARKED_STEPS = STEPS.length - 1;

// The sample sentence of a voice; an id that is not an English voice speaks as the first one.
export function sampleText(voiceId) {
    const voice = ENGLISH_VOICES.find((v) => v.id === voiceId) ?? ENGLISH_VOICES[0];
    return `Hi, I'm ${voice.name}. This is how I sound reading your emails, articles and documents.`;
}

export const tryParagraph = (hotkey) =>
    `This is Nelta. Select these two sentences, press ${hotkey}, and listen. Each word lights up as it's spoken, and the same key pauses and resumes.`;

function heading(text, highlighted) {
    const node = el("h1", "step-title", text);
    if (highlighted) node.append(el("span", "highlight", highlighted));
    // The new step's heading takes the keyboard, so a screen reader starts reading there.
    node.tabIndex = -1;
    return node;
}

function actions(...controls) {
    const node = el("div", "step-actions");
    node.append(...controls);
    return node;
}

// "Back" and the step's primary button.
function backAndForward(back, label, forward) {
    const backButton = button("button secondary", "Back");
    backButton.addEventListener("click", back);
    const forwardButton = button("button primary", label);
    forwardButton.addEventListener("click", forward);
    return actions(backButton, forwardButton);
}

export async function start(root = document.getElementById("view")) {
    const state = { step: "welcome", copy: null, status: null, readSeen: false, samplePlaying: false, error: "" };
    root.replaceChildren(el("p", "loading", "Loading…"));

    const signedIn = () => Boolean(state.status?.signedIn);

    function go(step) {
        // A signed-in user never stays on the account step.
        state.step = step === "account" && signedIn() ? "hotkey" : step;
        state.error = "";
        render();
        root.querySelector(".step-title")?.focus();
    }

    const next = () => go(STEPS[STEPS.indexOf(state.step) + 1]);
    const back = () => go(STEPS[STEPS.indexOf(state.step) - 1]);

    async function save() {
        try {
            await invoke("save_settings", { settings: state.copy });
            return true;
        } catch (failure) {
            state.error = String(failure);
            render();
            return false;
        }
    }

    async function saveAndContinue() {
        if (await save()) next();
    }

    async function playSample() {
        if (!(await save())) return;
        state.samplePlaying = true;
        // A failure here reaches the error reports as an unhandled rejection; the tour goes on.
        invoke("test_read", { text: sampleText(state.copy.elevenVoiceId) });
    }

    function progress() {
        const row = el("ol", "progress");
        const current = Math.min(STEPS.indexOf(state.step), MARKED_STEPS - 1);
        row.setAttribute("aria-label", `Step ${current + 1} of ${MARKED_STEPS}`);
        for (let i = 0; i < MARKED_STEPS; i++) {
            const mark = el("li", "progress-mark");
            if (i <= current || state.step === "done") mark.classList.add("filled");
            mark.setAttribute("aria-hidden", "true");
            row.append(mark);
        }
        return row;
    }

    function errorLine() {
        const line = el("p", "form-error", state.error);
        line.setAttribute("role", "alert");
        return line;
    }

    const STEP_VIEWS = {
        welcome() {
            const go = button("button primary", "Let's go");
            go.addEventListener("click", next);
            return [
                heading("Don't read it. ", "Hear it."),
                el(
                    "p",
                    "step-text",
                    "Nelta lives in your tray. Select text in any app, press one key, and a voice reads it while each word lights up. Three quick steps and you're set.",
                ),
                actions(go),
            ];
        },
        account() {
            const google = button("button secondary google", "Continue with Google in your browser");
            const form = createSigninForm();
            google.addEventListener("click", async () => {
                google.disabled = true;
                try {
                    await invoke("auth_google");
                    form.showError("");
                } catch (failure) {
                    form.showError(failure);
                } finally {
                    google.disabled = false;
                }
            });
            queueMicrotask(() => form.focus());
            return [
                heading("Create your free account"),
                el(
                    "p",
                    "step-text",
                    "Nelta's natural voices are included with an account: 2,000 words a week free, 50,000 on Pro. No password, we email you a code.",
                ),
                google,
                el("div", "divider", "or use an emailed code"),
                form.element,
            ];
        },
        hotkey() {
            const read = createRecorder({ id: "hotkey-read", value: state.copy.hotkey, label: "Read the selection", onChange: (v) => (state.copy.hotkey = v) });
            const snip = createRecorder({ id: "hotkey-snip", value: state.copy.snipHotkey, label: "Snip and read", onChange: (v) => (state.copy.snipHotkey = v) });
            const row = (title, recorder, hint) => {
                const node = el("div", "hotkey-choice");
                node.append(el("h2", "choice-title", title), recorder.element, el("p", "hint", hint));
                return node;
            };
            return [
                heading("Pick your hotkeys"),
                el(
                    "p",
                    "step-text",
                    `Two keys, and that's the whole app. ${settingsDefaults().hotkey} is a good default because it never clashes with typing.`,
                ),
                row("Read the selection", read, `Press to read whatever you've selected, press again to pause. ${RECORDER_HINT}`),
                row(
                    "Snip and read",
                    snip,
                    "For text you can't select: drag a box over a screenshot, a scanned PDF, a video subtitle, and Nelta reads what's in it.",
                ),
                errorLine(),
                backAndForward(back, "Continue", saveAndContinue),
            ];
        },
        voice() {
            const group = el("fieldset", "voice-choices");
            group.append(el("legend", "", "Voice"));
            for (const voice of ENGLISH_VOICES) {
                const id = `voice-${voice.id}`;
                const radio = document.createElement("input");
                Object.assign(radio, { type: "radio", name: "voice", id, value: voice.id, checked: voice.id === state.copy.elevenVoiceId });
                radio.addEventListener("change", () => {
                    state.copy.elevenVoiceId = voice.id;
                    state.copy.provider = "nelta";
                    if (state.samplePlaying) playSample();
                });
                const label = el("label", "voice-choice");
                label.htmlFor = id;
                label.append(el("strong", "", voice.name), " ", el("span", "muted", voice.note));
                const wrap = el("div", "check");
                wrap.append(radio, label);
                group.append(wrap);
            }
            const hear = button("link", "Hear this voice");
            hear.addEventListener("click", playSample);
            return [
                heading("Choose a voice"),
                el("p", "step-text", "All of these are included. You can change it any time in Settings."),
                group,
                hear,
                errorLine(),
                backAndForward(back, "Continue", saveAndContinue),
            ];
        },
        try() {
            const status = el(
                "p",
                "try-status",
                state.readSeen
                    ? "That's it. That works in every app the same way."
                    : "Nothing happening? Make sure the text is selected, then press the hotkey once.",
            );
            status.setAttribute("role", "status");
            return [
                heading("Try it right here"),
                el("p", "step-text", "Select the paragraph below with your mouse, then press your hotkey."),
                el("p", "try-paragraph", tryParagraph(state.copy.hotkey)),
                status,
                backAndForward(back, state.readSeen ? "Continue" : "Skip for now", next),
            ];
        },
        done() {
            const finish = button("button primary", "Start reading");
            finish.addEventListener("click", async () => {
                finish.disabled = true;
                await invoke("save_settings", { settings: state.copy }).catch(() => {});
                await invoke("finish_onboarding").catch(() => (finish.disabled = false));
            });
            return [
                heading("You're set"),
                el(
                    "p",
                    "step-text",
                    `Nelta stays in the tray and starts when you sign in. Press ${state.copy.hotkey} on any selected text. Click its icon for your reading stats and words left this week, or right-click it for settings.`,
                ),
                actions(finish),
            ];
        },
    };

    function render() {
        const page = el("main", "tour");
        page.dataset.step = state.step;
        page.append(progress(), ...STEP_VIEWS[state.step]());
        root.replaceChildren(page);
        root.dataset.step = state.step;
    }

    listen("nelta:auth", (status) => {
        state.status = status;
        if (state.copy && state.step === "account" && signedIn()) go("hotkey");
    });
    listen("nelta:read-started", () => {
        state.readSeen = true;
        if (state.step !== "try") return;
        // Updated in place: the keyboard and the selection stay where they are.
        root.querySelector(".try-status").textContent = "That's it. That works in every app the same way.";
        root.querySelector(".step-actions .primary").textContent = "Continue";
    });
    listen("nelta:read-ended", () => (state.samplePlaying = false));

    const [settings, status] = await Promise.all([
        invoke("get_settings"),
        invoke("auth_status").catch(() => null),
        loadSettingsDefaults(invoke),
    ]);
    state.status ??= status;
    state.copy = { ...settings };
    render();
}
