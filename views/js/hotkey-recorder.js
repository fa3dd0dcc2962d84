// The hotkey recorder: a button that, while recording, turns the keys the user presses into the
// hotkey string the program registers. The global hotkey is off for as long as it records.

import { invoke } from "./bridge.js";
import { newRecording, recordKey } from "./hotkey-keys.js";

export { RECORDER_HINT } from "./hotkey-keys.js";

// A recorder button for one hotkey. `onChange(hotkey)` gets each recorded value.
export function createRecorder({ id, value, label, onChange }) {
    const button = document.createElement("button");
    if (id) button.id = id;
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
