// What the keys pressed while recording a hotkey make: the hotkey string the program registers
// ("Ctrl+Alt", "Ctrl+Space", "F5"), or what to show meanwhile. A plain state machine, no page.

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
            // A new hold starts afresh: keys pressed before it do not spoil its chord.
            if (r.held.size === 0) {
                r.peak = new Set();
                r.otherKey = false;
            }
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
