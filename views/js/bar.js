// The bar: the floating card that reads the captured text aloud, lights up each word as it is
// spoken, and lets the user pause, seek, change the speed, copy or stop. This module draws the
// card and turns clicks, keys and the program's events into calls on the reading session
// (bar-session.js), which owns the read itself.

import { audioCheck } from "./audio.js";
import { invoke, listen, shell } from "./bridge.js";
import { cardButtons, formatRate, permissionNote, statusLabel } from "./bar-card.js";
import { createReadSession, hideBar, quiet } from "./bar-session.js";
import { startUpdates } from "./bar-update.js";
import { scrollTarget, sentenceRange, wordFormats } from "./bar-words.js";
import { settingsDefaults } from "./defaults.js";
import { offlineTranslator } from "./offline-translator.js";
import { clientLog } from "./speech.js";

export const COPIED_MS = 1200;
const MARGIN = 12;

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

const session = createReadSession({ render, wordChanged, readStarted: () => (ui.panel.scrollTop = 0) });
// The session's state, read here and changed only by the session.
const { state } = session;

let copyTimer = 0;
const ui = {};
let spans = [];
let shownSentence = [0, 0];
let laidOut = { text: null, runs: undefined, translated: null };

// The in-view offline translator joins the bar through this.
export function useOfflineTranslator(instance) {
    session.useTranslator(instance);
}

// ---- controls ----

function hasSelection() {
    const selection = document.getSelection();
    return !!selection && !selection.isCollapsed && selection.toString().trim() !== "";
}

// Clicking a word while selecting text in the panel is a selection, not a seek.
function seek(index) {
    if (hasSelection()) return;
    session.seek(index);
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

    ui.play.addEventListener("click", session.toggle);
    ui.stop.addEventListener("click", () => session.stop());
    ui.slower.addEventListener("click", () => session.changeRate(-1));
    ui.faster.addEventListener("click", () => session.changeRate(1));
    ui.copy.addEventListener("click", copyText);
    ui.settings.addEventListener("click", () => quiet("open_settings"));
    ui.close.addEventListener("click", session.close);
    ui.panel.addEventListener("click", (event) => {
        const word = event.target.closest?.(".w");
        if (word && ui.panel.contains(word)) seek(Number(word.dataset.index));
    });
    bar.addEventListener("pointerenter", () => {
        session.setHovered(true);
    });
    bar.addEventListener("pointerleave", () => {
        session.setHovered(false);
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

// The spoken word moved; a panel still showing another text is laid out afresh when drawn.
function wordChanged(previous, next) {
    if (laidOut.text !== state.text) return;
    markWord(previous, next);
    scrollToWord(next);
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
        // Where the desktop's settings cannot be opened, the note says why instead.
        const failure = el("p", "note-text note-failure");
        failure.setAttribute("role", "status");
        open.addEventListener("click", () => {
            failure.textContent = "";
            invoke("open_accessibility_settings").catch((error) => (failure.textContent = String(error)));
        });
        body.append(advice, open, failure);
    } else {
        const line = el("p", "note-text");
        line.append("Select some text first, then press ", el("kbd", "", state.settings.hotkey || settingsDefaults().hotkey), ".");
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
            node.addEventListener("click", () => session.cardAction(button.action));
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
            if (!event.repeat) session.toggle();
            break;
        case "Escape":
            event.preventDefault();
            session.close();
            break;
        case "ArrowUp":
            event.preventDefault();
            session.changeRate(1);
            break;
        case "ArrowDown":
            event.preventDefault();
            session.changeRate(-1);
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

    useOfflineTranslator(offlineTranslator());
    const ready = session.load();
    // Events wait for the settings; they keep their order because they all wait on one promise.
    const on = (event, handler) => listen(event, (payload) => ready.then(() => handler(payload)));
    on("nelta:read", session.on.read);
    on("nelta:speculate", session.on.speculate);
    on("nelta:arm", session.on.arm);
    on("nelta:disarm", session.on.disarm);
    on("nelta:format", session.on.format);
    on("nelta:toggle", session.toggle);
    on("nelta:seek", (index) => seek(Number(index)));
    on("nelta:empty", session.on.empty);
    on("nelta:settings", session.on.settings);
    on("nelta:auth", session.on.auth);
    on("nelta:read-error", session.on.readError);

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
