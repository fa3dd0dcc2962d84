// The bar: the floating card that reads the captured text aloud, lights up each word as it is
// spoken, and lets the user pause, seek, change the speed, copy or stop.

import { audioCheck } from "./audio.js";
import { emit, invoke, listen, shell } from "./bridge.js";
import {
    cardButtons,
    errorCard,
    formatRate,
    permissionNote,
    readErrorCard,
    readEvent,
    readLabel,
    statusLabel,
    stepRate,
} from "./bar-card.js";
import { startUpdates } from "./bar-update.js";
import { scrollTarget, sentenceIndexes, sentenceRange, wordAt, wordFormats, wordTokens } from "./bar-words.js";
import { readContext } from "./context.js";
import { clientLog, directStream, speak } from "./speech.js";
import { firstPieceForSpeculation } from "./text.js";
import { DEFAULT_VOICE } from "./voices.js";

export const HIDE_AFTER_END_MS = 700;
export const HIDE_AFTER_ERROR_MS = 6000;
export const HIDE_AFTER_EMPTY_MS = 4500;
export const HIDE_AFTER_EMPTY_PERMISSION_MS = 12000;
export const HIDE_AFTER_READ_ERROR_MS = 5000;
export const HIDE_REARM_MS = 1500;
export const SAVE_RATE_AFTER_MS = 600;
export const COPIED_MS = 1200;
const MARGIN = 12;
const DEFAULT_MODEL = "eleven_flash_v2_5";

// The fields the bar reads, for a settings record that lacks some.
const DEFAULTS = {
    hotkey: "Ctrl+Alt",
    provider: "nelta",
    rate: 1,
    webVoice: "",
    elevenVoiceId: DEFAULT_VOICE,
    elevenModelId: DEFAULT_MODEL,
    autoHide: true,
    translateTo: "",
    translateEngine: "fast",
    matchVoice: true,
    skipEmoji: true,
};

const clampRate = (rate) => Math.min(3, Math.max(0.5, Math.round((Number(rate) || 1) * 10) / 10));

// Our own icons: fixed markup, never built from outside text.
const ICONS = {
    play: '<path d="M8 5.5v13a1 1 0 0 0 1.5.86l10.5-6.5a1 1 0 0 0 0-1.72L9.5 4.64A1 1 0 0 0 8 5.5z"/>',
    pause: '<rect x="6.5" y="5" width="4" height="14" rx="1.2"/><rect x="13.5" y="5" width="4" height="14" rx="1.2"/>',
    stop: '<rect x="6.5" y="6.5" width="11" height="11" rx="2"/>',
    copy:
        '<rect x="8.5" y="8.5" width="11" height="11" rx="2.2" fill="none" stroke="currentColor" stroke-width="1.8"/>' +
        '<path d="M15.5 8.5V6.7a2.2 2.2 0 0 0-2.2-2.2H6.7a2.2 2.2 0 0 0-2.2 2.2v6.6a2.2 2.2 0 0 0 2.2 2.2h1.8" fill="none" stroke="currentColor" stroke-width="1.8"/>',
    settings:
        '<path d="M12 8.6a3.4 3.4 0 1 0 0 6.8 3.4 3.4 0 0 0 0-6.8z" fill="none" stroke="currentColor" stroke-width="1.8"/>' +
        '<path d="M19.4 13.5l1.6 1.2-1.8 3.1-1.9-.7a7.3 7.3 0 0 1-2 1.2l-.3 2h-3.6l-.3-2a7.3 7.3 0 0 1-2-1.2l-1.9.7-1.8-3.1 1.6-1.2a7.4 7.4 0 0 1 0-3l-1.6-1.2 1.8-3.1 1.9.7a7.3 7.3 0 0 1 2-1.2l.3-2h3.6l.3 2a7.3 7.3 0 0 1 2 1.2l1.9-.7 1.8 3.1-1.6 1.2a7.4 7.4 0 0 1 0 3z" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linejoin="round"/>',
    close: '<path d="M7 7l10 10M17 7L7 17" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round"/>',
    alert: '<path d="M12 7.5v5.5M12 16.3v.2" fill="none" stroke="currentColor" stroke-width="2.2" stroke-linecap="round"/>',
    select:
        '<path d="M5 7h9M5 11h14M5 15h7" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round"/>' +
        '<path d="M16 13.5v7M14.5 13.5h3M14.5 20.5h3" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round"/>',
};

function svg(name) {
    const holder = document.createElement("span");
    holder.className = "icon";
    holder.innerHTML = `<svg viewBox="0 0 24 24" width="18" height="18" aria-hidden="true" fill="currentColor">${ICONS[name]}</svg>`;
    return holder;
}

function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
}

function iconButton(name, className, title) {
    const button = el("button", `icon-button ${className}`);
    button.type = "button";
    button.title = title;
    button.setAttribute("aria-label", title);
    button.append(svg(name));
    return button;
}

// ---- state ----

const state = {
    settings: { ...DEFAULTS },
    phase: "idle",
    text: "",
    translated: false,
    label: "",
    word: -1,
    card: null,
    rate: 1,
    runs: null,
    hovered: false,
    record: null,
    player: null,
    format: null,
    lastLanguage: "en",
    lastRead: null,
    engine: null,
    empty: null,
    tokens: [],
    sentences: [],
    read: 0,
};

let direct = null;
let translator = null;
let warmedFor = "";
let hideTimer = 0;
let saveTimer = 0;
let copyTimer = 0;
const ui = {};
let spans = [];
let shownSentence = [0, 0];
let laidOut = { text: null, runs: undefined, translated: null };

// ---- commands the bar calls; failures of these are of no interest to the user ----

const quiet = (command, args) => invoke(command, args).catch(() => null);
const announce = (event) => Promise.resolve(emit(event, null)).catch(() => {});

function reportPlaying(playing) {
    quiet("set_playing", { playing });
    if (!playing) announce("nelta:read-ended");
}

function hideBar() {
    return quiet("hide_bar");
}

function cancelHide() {
    clearTimeout(hideTimer);
    hideTimer = 0;
}

// Hides the bar after `delay`, but not from under the pointer: then it tries again a little later.
function armHide(delay) {
    cancelHide();
    const fire = () => {
        if (state.hovered) hideTimer = setTimeout(fire, HIDE_REARM_MS);
        else {
            hideTimer = 0;
            hideBar();
        }
    };
    hideTimer = setTimeout(fire, delay);
}

// ---- the read record ----

function recordRead(completed) {
    const record = state.record;
    if (!record || record.recorded) return;
    record.recorded = true;
    const event = readEvent(
        record,
        { text: state.text, words: state.tokens.length, word: state.word },
        { completed, rate: state.rate, now: Date.now() },
    );
    if (event) quiet("stats_record", { event });
}

// ---- reads ----

function stopPlayer() {
    const player = state.player;
    state.player = null;
    state.read++;
    try {
        player?.stop();
    } catch {
        // a player that cannot stop has nothing left to say either
    }
}

function setText(text, translated) {
    state.text = text;
    state.translated = translated;
    state.tokens = wordTokens(text);
    state.sentences = sentenceIndexes(text, state.tokens);
}

// Starts reading `raw`. options: {engine (an override for this read only), startAt}.
function startRead(raw, source, options = {}) {
    recordRead(false);
    stopPlayer();
    cancelHide();

    const context = readContext(raw, state.settings, options.engine ?? null);
    state.runs = state.format && state.format.text === raw ? state.format.runs : null;
    state.label = readLabel(source, context);
    state.lastRead = { raw, source };
    state.engine = context.engine;
    if (context.spoken) state.lastLanguage = context.spoken;

    setText(context.prepared, false);
    state.word = -1;
    state.card = null;
    state.empty = null;
    state.phase = "loading";
    announce("nelta:read-started");
    reportPlaying(true);
    render();
    ui.panel.scrollTop = 0;

    state.record = { startedAt: Date.now(), engine: context.engine, label: state.label, recorded: false };

    const read = state.read;
    const current = () => read === state.read;
    const callbacks = {
        onText(text) {
            if (!current()) return;
            setText(String(text ?? ""), true);
            state.word = -1;
            render();
        },
        onWord(cs) {
            if (!current()) return;
            const index = wordAt(state.tokens, cs);
            if (state.phase === "loading") state.phase = "playing";
            setWord(index);
            render();
        },
        onStart() {
            if (!current()) return;
            state.phase = "playing";
            render();
        },
        onLoading(busy) {
            if (!current() || !busy) return;
            if (state.phase === "playing") {
                state.phase = "loading";
                render();
            }
        },
        onEnd() {
            if (!current()) return;
            recordRead(true);
            state.phase = "idle";
            setWord(-1);
            reportPlaying(false);
            render();
            if (state.settings.autoHide) armHide(HIDE_AFTER_END_MS);
        },
        onError(message) {
            if (!current()) return;
            const card = errorCard(message);
            state.card = card;
            quiet("report_error", { kind: `tts:${context.engine}:${card.kind}`, message: String(message ?? ""), stack: "" });
            state.phase = "error";
            reportPlaying(false);
            render();
            if (state.settings.autoHide) armHide(HIDE_AFTER_ERROR_MS);
        },
    };
    const playerOptions = {
        rate: state.rate,
        voice: context.voice,
        modelId: state.settings.elevenModelId,
        languageCode: context.spoken || null,
        translateTo: context.target ? context.target.code : null,
        translateEngine: state.settings.translateEngine,
        sourceLang: context.detected || null,
        startAt: options.startAt ?? null,
    };
    try {
        state.player = speak(context.engine, context.prepared, playerOptions, callbacks, { translator });
    } catch (error) {
        callbacks.onError(typeof error === "string" ? error : error?.message ?? String(error));
    }
}

// ---- controls ----

function toggle() {
    if (state.phase === "playing" || state.phase === "loading") {
        state.player?.pause();
        state.phase = "paused";
        render();
    } else if (state.phase === "paused") {
        state.player?.resume();
        state.phase = "playing";
        render();
    } else if (state.lastRead) {
        startRead(state.lastRead.raw, state.lastRead.source);
    }
}

function stop({ autoHide = true } = {}) {
    recordRead(false);
    stopPlayer();
    state.phase = "idle";
    setWord(-1);
    reportPlaying(false);
    render();
    if (autoHide && state.settings.autoHide) armHide(HIDE_AFTER_END_MS);
}

function close() {
    cancelHide();
    stop({ autoHide: false });
    hideBar();
}

function changeRate(direction) {
    const rate = stepRate(state.rate, direction);
    state.rate = rate;
    state.player?.setRate(rate);
    render();
    clearTimeout(saveTimer);
    saveTimer = setTimeout(() => {
        saveTimer = 0;
        state.settings = { ...state.settings, rate };
        quiet("save_settings", { settings: state.settings });
    }, SAVE_RATE_AFTER_MS);
}

function hasSelection() {
    const selection = document.getSelection();
    return !!selection && !selection.isCollapsed && selection.toString().trim() !== "";
}

function seek(index) {
    if (hasSelection()) return;
    const token = Number.isInteger(index) ? state.tokens[index] : undefined;
    if (!token) return;
    cancelHide();
    let sought = false;
    try {
        sought = state.player ? state.player.seek(token.cs) === true : false;
    } catch {
        sought = false;
    }
    if (!sought) {
        // A translation cannot be restarted from a place in it: only its source text can be read.
        if (state.translated || !state.lastRead) return;
        startRead(state.lastRead.raw, state.lastRead.source, { engine: state.engine, startAt: token.cs });
    }
    setWord(index);
    state.card = null;
    if (state.phase !== "playing") state.phase = "loading";
    reportPlaying(true);
    render();
}

async function copyText() {
    const text = state.text;
    let copied = false;
    try {
        await navigator.clipboard.writeText(text);
        copied = true;
    } catch {
        const area = el("textarea");
        area.value = text;
        area.style.cssText = "position:fixed;left:-9999px;top:0;opacity:0";
        document.body.append(area);
        area.select();
        try {
            copied = document.execCommand("copy");
        } catch {
            copied = false;
        }
        area.remove();
        document.getSelection()?.removeAllRanges();
    }
    if (!copied) return;
    ui.copy.classList.add("copied");
    ui.copy.replaceChildren(el("span", "check", "✓"));
    clearTimeout(copyTimer);
    copyTimer = setTimeout(() => {
        ui.copy.classList.remove("copied");
        ui.copy.replaceChildren(svg("copy"));
    }, COPIED_MS);
}

function runCardAction(action) {
    const last = state.lastRead;
    switch (action) {
        case "upgrade":
        case "signin":
            quiet("open_hub", { tab: "settings" });
            break;
        case "settings":
            quiet("open_settings");
            break;
        case "system-voice":
            if (last) startRead(last.raw, last.source, { engine: "webspeech" });
            break;
        case "retry":
            if (last) startRead(last.raw, last.source);
            break;
        default:
            break;
    }
}

// ---- events from the program ----

function onEmpty(payload) {
    recordRead(false);
    stopPlayer();
    cancelHide();
    state.empty = payload && typeof payload === "object" ? payload : null;
    state.phase = "empty";
    state.card = null;
    setWord(-1);
    reportPlaying(false);
    render();
    armHide(state.empty?.needsPermission ? HIDE_AFTER_EMPTY_PERMISSION_MS : HIDE_AFTER_EMPTY_MS);
}

function onReadError(message) {
    recordRead(false);
    stopPlayer();
    cancelHide();
    state.card = readErrorCard(typeof message === "string" ? message : "");
    state.phase = "error";
    setWord(-1);
    reportPlaying(false);
    render();
    armHide(HIDE_AFTER_READ_ERROR_MS);
}

function onFormat(payload) {
    if (!payload || typeof payload.text !== "string" || !Array.isArray(payload.runs)) return;
    state.format = { text: payload.text, runs: payload.runs };
    // Formatting usually arrives just after its read has started.
    if (state.lastRead && state.lastRead.raw === payload.text && state.record) {
        state.runs = payload.runs;
        render();
    }
}

function onSettings(settings) {
    if (!settings || typeof settings !== "object") return;
    state.settings = { ...DEFAULTS, ...settings };
    // A speed change of our own that is still to be saved wins over the record it will replace.
    if (!saveTimer) {
        const rate = clampRate(state.settings.rate);
        if (rate !== state.rate) {
            state.rate = rate;
            state.player?.setRate(rate);
        }
    }
    warmTranslator();
    render();
}

function onArm() {
    if (state.settings.translateTo) return;
    direct?.arm(state.settings.elevenVoiceId, state.settings.elevenModelId || DEFAULT_MODEL, state.lastLanguage);
}

function onSpeculate(text) {
    if (typeof text !== "string" || !direct) return;
    const context = readContext(text, state.settings);
    if (context.engine !== "nelta" || context.target) return;
    direct.speculate(
        firstPieceForSpeculation(context.prepared, context.spoken),
        context.voice,
        state.settings.elevenModelId || DEFAULT_MODEL,
        context.spoken,
    );
}

// Loads the offline models and engine before the first translated read needs them.
function warmTranslator() {
    const { translateEngine, translateTo } = state.settings;
    if (translateEngine !== "offline" || !translateTo || !translator) return;
    if (warmedFor === translateTo) return;
    warmedFor = translateTo;
    Promise.resolve()
        .then(() => translator.translate("Ready.", "en", translateTo))
        .catch(() => {});
}

// The in-view offline translator joins the bar through this.
export function useOfflineTranslator(instance) {
    translator = instance ?? null;
    warmedFor = "";
    warmTranslator();
}

// ---- drawing ----

function build(root) {
    const bar = el("section", "bar");
    bar.id = "bar";
    bar.setAttribute("aria-label", "Nelta read bar");

    const pill = el("div", "pill");
    ui.play = iconButton("play", "play", "Play (Space)");
    ui.stop = iconButton("stop", "stop", "Stop");
    const status = el("div", "status");
    ui.dot = el("span", "dot");
    ui.status = el("span", "status-label", "Nelta");
    ui.status.setAttribute("aria-live", "polite");
    status.append(ui.dot, ui.status);

    const speed = el("div", "speed");
    ui.slower = el("button", "speed-button slower", "−");
    ui.slower.type = "button";
    ui.slower.title = "Slower (↓)";
    ui.rate = el("span", "rate", "1.0×");
    ui.faster = el("button", "speed-button faster", "+");
    ui.faster.type = "button";
    ui.faster.title = "Faster (↑)";
    speed.append(ui.slower, ui.rate, ui.faster);

    ui.copy = iconButton("copy", "copy", "Copy text");
    ui.settings = iconButton("settings", "settings", "Settings");
    ui.close = iconButton("close", "close", "Close (Esc)");
    const tools = el("div", "tools");
    tools.append(ui.copy, ui.settings, ui.close);

    const progress = el("div", "progress");
    ui.progress = el("div", "progress-fill");
    progress.append(ui.progress);

    pill.append(ui.play, ui.stop, status, speed, tools, progress);

    ui.panel = el("div", "panel");
    ui.panel.hidden = true;

    ui.note = el("div", "note");
    ui.note.hidden = true;

    ui.card = el("div", "error-card");
    ui.card.setAttribute("role", "alert");
    ui.card.hidden = true;

    bar.append(pill, ui.panel, ui.note, ui.card);
    root.replaceChildren(bar);
    ui.bar = bar;
    ui.pill = pill;

    ui.play.addEventListener("click", toggle);
    ui.stop.addEventListener("click", () => stop());
    ui.slower.addEventListener("click", () => changeRate(-1));
    ui.faster.addEventListener("click", () => changeRate(1));
    ui.copy.addEventListener("click", copyText);
    ui.settings.addEventListener("click", () => quiet("open_settings"));
    ui.close.addEventListener("click", close);
    ui.panel.addEventListener("click", (event) => {
        const word = event.target.closest?.(".w");
        if (word && ui.panel.contains(word)) seek(Number(word.dataset.index));
    });
    bar.addEventListener("pointerenter", () => {
        state.hovered = true;
    });
    bar.addEventListener("pointerleave", () => {
        state.hovered = false;
    });
    dragWith(pill);
}

// The window moves with the pill: the shell places windows in physical pixels.
function dragWith(pill) {
    let drag = null;
    pill.addEventListener("pointerdown", async (event) => {
        if (event.button !== 0 || event.target.closest("button")) return;
        const start = { x: event.screenX, y: event.screenY };
        drag = { start, origin: null, scale: 1 };
        pill.setPointerCapture?.(event.pointerId);
        const [origin, scale] = await Promise.all([
            shell.window.position().catch(() => null),
            shell.window.scaleFactor().catch(() => 1),
        ]);
        if (drag && drag.start === start) {
            drag.origin = origin;
            drag.scale = Number(scale) || 1;
        }
    });
    pill.addEventListener("pointermove", (event) => {
        if (!drag?.origin) return;
        const x = Math.round(drag.origin.x + (event.screenX - drag.start.x) * drag.scale);
        const y = Math.round(drag.origin.y + (event.screenY - drag.start.y) * drag.scale);
        shell.window.setPosition(x, y).catch(() => {});
    });
    const end = () => {
        drag = null;
    };
    pill.addEventListener("pointerup", end);
    pill.addEventListener("pointercancel", end);
}

function layoutPanel() {
    const useRuns = !state.translated && state.runs ? state.runs : null;
    if (laidOut.text === state.text && laidOut.runs === useRuns && laidOut.translated === state.translated) return;
    laidOut = { text: state.text, runs: useRuns, translated: state.translated };
    const formats = wordFormats(state.tokens, useRuns);
    const nodes = [];
    spans = [];
    let at = 0;
    state.tokens.forEach((token, i) => {
        if (token.cs > at) nodes.push(document.createTextNode(state.text.slice(at, token.cs)));
        const span = el("span", "w", token.text);
        span.dataset.index = String(i);
        const format = formats[i];
        if (format?.bold) span.classList.add("b");
        if (format?.italic) span.classList.add("i");
        if (format?.level) span.classList.add(`h${format.level}`);
        nodes.push(span);
        spans.push(span);
        at = token.ce;
    });
    if (at < state.text.length) nodes.push(document.createTextNode(state.text.slice(at)));
    ui.panel.replaceChildren(...nodes);
    shownSentence = [0, 0];
    markWord(-1, state.word);
}

function markWord(previous, next) {
    spans[previous]?.classList.remove("now");
    const [from, to] = sentenceRange(state.sentences, next);
    if (from !== shownSentence[0] || to !== shownSentence[1]) {
        for (let i = shownSentence[0]; i < shownSentence[1]; i++) spans[i]?.classList.remove("sent");
        for (let i = from; i < to; i++) spans[i]?.classList.add("sent");
        shownSentence = [from, to];
    }
    spans[next]?.classList.add("now");
    ui.panel.classList.toggle("tracking", next >= 0 && !!spans[next]);
}

function setWord(index) {
    const previous = state.word;
    state.word = index;
    if (laidOut.text !== state.text) return;
    if (previous !== index) {
        markWord(previous, index);
        scrollToWord(index);
    }
}

function scrollToWord(index) {
    const span = spans[index];
    const panel = ui.panel;
    if (!span || panel.hidden) return;
    const top = span.offsetTop;
    const target = scrollTarget(top, top + span.offsetHeight, panel.scrollTop, panel.clientHeight);
    if (target !== null && Math.abs(target - panel.scrollTop) >= 1) panel.scrollTo({ top: target, behavior: "smooth" });
}

function renderNote() {
    const note = permissionNote(state.empty);
    const lead = el("div", "note-icon");
    lead.append(svg("select"));
    const body = el("div", "note-body");
    if (note) {
        const advice = el("p", "note-text", note.text);
        const open = el("button", "link-button", "Open accessibility settings");
        open.type = "button";
        open.addEventListener("click", () => quiet("open_accessibility_settings"));
        body.append(advice, open);
    } else {
        const line = el("p", "note-text");
        line.append("Select some text first, then press ", el("kbd", "", state.settings.hotkey || DEFAULTS.hotkey), ".");
        body.append(line);
    }
    const clipboard = el("button", "link-button", "Read the clipboard instead");
    clipboard.type = "button";
    clipboard.addEventListener("click", () => quiet("read_clipboard"));
    body.append(clipboard);
    ui.note.replaceChildren(lead, body);
}

function renderCard() {
    const card = state.card;
    const icon = el("div", "card-icon");
    icon.append(svg("alert"));
    const body = el("div", "card-body");
    body.append(el("p", "card-title", card.title), el("p", "card-detail", card.detail));
    const buttons = cardButtons(card.kind);
    if (buttons.length > 0) {
        const actions = el("div", "card-actions");
        buttons.forEach((button, i) => {
            const node = el("button", i === 0 ? "card-button primary" : "card-button", button.label);
            node.type = "button";
            node.dataset.action = button.action;
            node.addEventListener("click", () => runCardAction(button.action));
            actions.append(node);
        });
        body.append(actions);
    }
    ui.card.replaceChildren(icon, body);
}

let shownNote = null;
let shownCard = null;

function render() {
    const { phase } = state;
    const hasText = state.text.length > 0;
    ui.bar.dataset.phase = phase;

    const busy = phase === "playing" || phase === "loading";
    ui.play.title = busy ? "Pause (Space)" : "Play (Space)";
    ui.play.setAttribute("aria-label", ui.play.title);
    const playIcon = busy ? "pause" : "play";
    if (ui.play.dataset.icon !== playIcon) {
        ui.play.dataset.icon = playIcon;
        ui.play.replaceChildren(svg(playIcon));
    }
    ui.play.disabled = !hasText && phase !== "paused";
    ui.stop.disabled = phase === "idle" || phase === "empty";
    ui.copy.disabled = !hasText;
    ui.status.textContent = statusLabel({ phase, label: state.label, hasText, empty: state.empty });
    ui.status.title = ui.status.textContent;
    ui.rate.textContent = formatRate(state.rate);
    ui.slower.disabled = state.rate <= 0.5;
    ui.faster.disabled = state.rate >= 3;

    ui.panel.hidden = !hasText || phase === "empty";
    layoutPanel();
    const words = state.tokens.length;
    const fraction = words > 0 && state.word >= 0 ? (state.word + 1) / words : 0;
    ui.progress.style.width = `${(fraction * 100).toFixed(3)}%`;

    ui.note.hidden = phase !== "empty";
    const noteKey = JSON.stringify([state.empty, state.settings.hotkey]);
    if (phase === "empty" && shownNote !== noteKey) {
        renderNote();
        shownNote = noteKey;
    }
    if (phase !== "empty") shownNote = null;
    ui.card.hidden = phase !== "error" || !state.card;
    if (!ui.card.hidden && shownCard !== state.card) renderCard();
    shownCard = ui.card.hidden ? null : state.card;
}

// The window follows the card: its size plus the transparent margin on every side.
function reportSize() {
    let last = "";
    const observer = new ResizeObserver(() => {
        const rect = ui.bar.getBoundingClientRect();
        const width = Math.ceil(rect.width) + 2 * MARGIN;
        const height = Math.ceil(rect.height) + 2 * MARGIN;
        const key = `${width}x${height}`;
        if (key === last) return;
        last = key;
        quiet("resize_bar", { width, height });
    });
    observer.observe(ui.bar);
}

function onKey(event) {
    if (event.ctrlKey || event.altKey || event.metaKey) return;
    switch (event.key) {
        case " ":
        case "Spacebar":
            event.preventDefault();
            if (!event.repeat) toggle();
            break;
        case "Escape":
            event.preventDefault();
            close();
            break;
        case "ArrowUp":
            event.preventDefault();
            changeRate(1);
            break;
        case "ArrowDown":
            event.preventDefault();
            changeRate(-1);
            break;
        default:
            break;
    }
}

// ---- start ----

export async function start(root = document.getElementById("view") ?? document.body) {
    build(root);
    render();
    reportSize();
    window.addEventListener("keydown", onKey);
    // Space on a focused button would press it a second time.
    window.addEventListener("keyup", (event) => {
        if (event.key === " ") event.preventDefault();
    });

    const ready = (async () => {
        const loaded = await invoke("get_settings").catch(() => null);
        if (loaded && typeof loaded === "object") state.settings = { ...DEFAULTS, ...loaded };
        state.rate = clampRate(state.settings.rate);
        direct = await directStream().catch(() => null);
        if (state.settings.provider === "nelta") direct?.prefetchToken();
        warmTranslator();
        render();
    })();
    // Events wait for the settings; they keep their order because they all wait on one promise.
    const on = (event, handler) => listen(event, (payload) => ready.then(() => handler(payload)));
    on("nelta:read", (payload) => {
        if (payload && typeof payload.text === "string") startRead(payload.text, payload.source ?? null);
    });
    on("nelta:speculate", onSpeculate);
    on("nelta:arm", onArm);
    on("nelta:disarm", () => direct?.disarm());
    on("nelta:format", onFormat);
    on("nelta:toggle", toggle);
    on("nelta:seek", (index) => seek(Number(index)));
    on("nelta:empty", onEmpty);
    on("nelta:settings", onSettings);
    on("nelta:read-error", onReadError);

    await ready;
    audioCheck(clientLog).catch(() => {});
    startUpdates({
        shell,
        log: clientLog,
        phase: () => state.phase,
        hovered: () => state.hovered,
        hideBar,
    });
    ui.bar.dataset.ready = "true";
}
