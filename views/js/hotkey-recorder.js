// The hotkey recorder: a button that, while recording, turns the keys the user presses into a
// hotkey string the program registers ("Ctrl+Alt", "Ctrl+Space", "F5"). The key logic is a plain
// state machine so it is testable without a page.

import { invoke } from "./bridge.js";

export const RECORDER_HINT =
    "Hold two modifiers together and let go (e.g. Ctrl+Alt), or hold a modifier and press a key (e.g. Ctrl+Space). Function keys work alone. Esc cancels.";
export const PROMPT = "Press your hotkey";

const MODIFIER_ORDER = ["Ctrl", "Alt", "Shift", "Super"];
const MODIFIER_KEYS = { Control: "Ctrl", Alt: "Alt", AltGraph: "Alt", Shift: "Shift", Meta: "Super", OS: "Super", Super: "Super", Hyper: "Super" };
const NAMED_CODES = {
    Space: "Space",
    Enter: "Enter",
    NumpadEnter: "Enter",
    Tab: "Tab",
    Escape: "Escape",
    Backspace: "Backspace",
    Delete: "Delete",
    Home: "Home",
    End: "End",
    PageUp: "PageUp",
    PageDown: "PageDown",
    Insert: "Insert",
    ArrowUp: "Up",
    ArrowDown: "Down",
    ArrowLeft: "Left",
    ArrowRight: "Right",
    Backquote: "`",
    Minus: "-",
    Equal: "=",
    Slash: "/",
    Period: ".",
    Comma: ",",
    Semicolon: ";",
};

const ordered = (modifiers) => MODIFIER_ORDER.filter((m) => modifiers.has(m));

// The hotkey name of a pressed key, from its physical code (so Shift+1 is still "1"), or null.
export function keyName({ key, code }) {
    if (/^Key[A-Z]$/.test(code)) return code.slice(3);
    if (/^Digit[0-9]$/.test(code)) return code.slice(5);
    if (/^F([1-9]|1[0-9]|2[0-4])$/.test(code)) return code;
    if (code in NAMED_CODES) return NAMED_CODES[code];
    if (/^F([1-9]|1[0-9]|2[0-4])$/.test(key)) return key;
    return null;
}

export const modifierName = (key) => MODIFIER_KEYS[key] ?? null;

export function newRecording() {
    return { held: new Set(), peak: new Set(), otherKey: false, shown: PROMPT };
}

// One key event applied to a recording. Returns {recording, done, hotkey?, cancel?}.
export function recordKey(recording, { type, key, code }) {
    const modifier = modifierName(key);
    const r = recording;
    const showHeld = () => (r.shown = r.held.size ? `${ordered(r.held).join(" + ")} + …` : PROMPT);
    if (type === "keydown") {
        if (modifier) {
            r.held.add(modifier);
            for (const m of r.held) r.peak.add(m);
            showHeld();
            return { recording: r, done: false };
        }
        if (code === "Escape" && r.held.size === 0) return { recording: r, done: true, cancel: true };
        const name = keyName({ key, code });
        const functionKey = name !== null && /^F\d+$/.test(name);
        r.otherKey = true;
        if (name !== null && (r.held.size > 0 || functionKey)) {
            return { recording: r, done: true, hotkey: [...ordered(r.held), name].join("+") };
        }
        r.shown = r.held.size ? `${ordered(r.held).join(" + ")} + ?` : "?";
        return { recording: r, done: false };
    }
    if (type === "keyup" && modifier) {
        r.held.delete(modifier);
        if (r.held.size === 0) {
            const chord = !r.otherKey && r.peak.size >= 2 ? ordered(r.peak).join("+") : null;
            r.peak = new Set();
            r.otherKey = false;
            if (chord) return { recording: r, done: true, hotkey: chord };
        }
        if (!r.shown.endsWith("?")) showHeld();
    }
    return { recording: r, done: false };
}

// A recorder button for one hotkey. `onChange(hotkey)` gets each recorded value.
export function createRecorder({ value, label, onChange }) {
    const button = document.createElement("button");
    button.type = "button";
    button.className = "hotkey-button";
    let current = value;
    let recording = null;

    function show() {
        button.textContent = recording ? recording.shown : current;
        button.setAttribute("aria-label", recording ? `${label}: recording. ${recording.shown}` : `${label}: ${current}. Press to change`);
        button.setAttribute("aria-pressed", String(Boolean(recording)));
        button.classList.toggle("recording", Boolean(recording));
    }

    function start() {
        recording = newRecording();
        // The global hotkey would fire while the user presses it here.
        invoke("suspend_hotkey").catch(() => {});
        button.focus();
        show();
    }

    function stop() {
        if (!recording) return;
        recording = null;
        invoke("resume_hotkey").catch(() => {});
        show();
    }

    button.addEventListener("click", (event) => {
        // Space and Enter reach the recorder as keys; only a real click toggles it.
        if (recording && event.detail === 0) return;
        if (recording) stop();
        else start();
    });
    const onKey = (event) => {
        if (!recording) return;
        event.preventDefault();
        event.stopPropagation();
        if (event.repeat) return;
        const result = recordKey(recording, { type: event.type, key: event.key, code: event.code });
        if (result.done) {
            if (result.hotkey) {
                current = result.hotkey;
                onChange(current);
            }
            stop();
        } else {
            show();
        }
    };
    button.addEventListener("keydown", onKey);
    button.addEventListener("keyup", onKey);
    button.addEventListener("blur", stop);
    window.addEventListener("blur", stop);
    // Closing the window mid-recording must not leave the hotkey off.
    window.addEventListener("pagehide", stop);

    show();
    return {
        element: button,
        set(hotkey) {
            current = hotkey;
            show();
        },
        stop,
    };
}
