// The hub's Home tab: tiles of totals, the twelve-week heat map, where the user reads, and the
// history of recent reads with "Read again" and "Delete". All figures come from the program's
// read log; this module only lays them out.

import { invoke } from "./bridge.js";
import { button as plainButton, el, section } from "./dom.js";
import {
    appShares,
    heatColumns,
    heatLevels,
    heatTooltip,
    historyLine,
    homeTiles,
    formatNumber,
    prepareFormats,
} from "./hub-format.js";

export const HISTORY_LIMIT = 40;
export const HISTORY_SHOWN = 5;

function button(className, text, { title, focusKey, label } = {}) {
    const node = plainButton(className, text, { title, label });
    // A reload rebuilds the tab; the key puts the keyboard focus back on the same control.
    if (focusKey) node.dataset.focusKey = focusKey;
    return node;
}


function emptyNote() {
    const note = el("p", "note");
    note.append(el("strong", "", "Nothing read yet."), " Select some text anywhere and press your hotkey. Your stats start with the first read.");
    return note;
}

function tilesView(summary, locale) {
    const list = el("div", "tiles");
    for (const tile of homeTiles(summary, locale)) {
        const card = el("article", `tile tile-${tile.key}`);
        const label = el("h2", "tile-label", tile.label);
        label.id = `tile-${tile.key}`;
        card.setAttribute("aria-labelledby", label.id);
        const value = el("p", "tile-value", tile.value);
        // The browser notes when the first figures are painted, for the benchmark of Home.
        if (tile.key === "words") value.setAttribute("elementtiming", "home-figures");
        card.append(label, value);
        for (const line of tile.lines) {
            const node = el("p", "tile-line", line.text);
            if (line.mark) {
                node.dataset.mark = line.mark;
                const arrow = el("span", "mark", line.mark === "up" ? "▲ " : "▼ ");
                arrow.setAttribute("aria-hidden", "true");
                node.prepend(arrow);
            }
            card.append(node);
        }
        card.append(el("p", "tile-foot", tile.foot));
        list.append(card);
    }
    return list;
}

function heatMapView(summary, locale, state) {
    const panel = section("heat", "Last 12 weeks", "heat-title");
    const days = summary.heatmap ?? [];
    const levels = heatLevels(days);
    const todayIndex = days.findIndex((day) => day.date === summary.today);
    if (state.heatCursor === null || state.heatCursor >= days.length) state.heatCursor = todayIndex >= 0 ? todayIndex : days.length - 1;

    const caption = el("p", "heat-caption");
    caption.id = "heat-caption";
    caption.setAttribute("aria-live", "polite");
    const grid = el("div", "heat-grid");
    grid.tabIndex = 0;
    grid.dataset.focusKey = "heat";
    grid.setAttribute("role", "group");
    grid.setAttribute("aria-label", "Words read per day. Use the arrow keys to move between days.");
    grid.setAttribute("aria-describedby", caption.id);

    const cells = [];
    heatColumns(days).forEach((column, c) => {
        const col = el("div", "heat-column");
        column.forEach((day, r) => {
            const index = c * 7 + r;
            const cell = el("span", "heat-cell");
            cell.dataset.level = String(levels[index]);
            cell.dataset.date = day.date;
            cell.title = heatTooltip(day, locale);
            if (index === todayIndex) cell.classList.add("today");
            cell.addEventListener("mouseenter", () => point(index, false));
            cells.push(cell);
            col.append(cell);
        });
        grid.append(col);
    });

    function point(index, byKeyboard) {
        if (!days.length) return;
        state.heatCursor = Math.max(0, Math.min(days.length - 1, index));
        cells.forEach((cell, i) => cell.classList.toggle("cursor", byKeyboard && i === state.heatCursor));
        caption.textContent = heatTooltip(days[state.heatCursor], locale);
    }

    const moves = { ArrowUp: -1, ArrowDown: 1, ArrowLeft: -7, ArrowRight: 7, Home: -Infinity, End: Infinity };
    grid.addEventListener("keydown", (event) => {
        if (!(event.key in moves)) return;
        event.preventDefault();
        const step = moves[event.key];
        point(Number.isFinite(step) ? state.heatCursor + step : step < 0 ? 0 : days.length - 1, true);
    });
    grid.addEventListener("focus", () => point(state.heatCursor, true));
    grid.addEventListener("blur", () => cells.forEach((cell) => cell.classList.remove("cursor")));

    const legend = el("div", "heat-legend");
    legend.setAttribute("aria-hidden", "true");
    legend.append(el("span", "", "Less"));
    for (let level = 0; level <= 4; level++) {
        const swatch = el("span", "heat-cell");
        swatch.dataset.level = String(level);
        legend.append(swatch);
    }
    legend.append(el("span", "", "More"));

    if (days.length) caption.textContent = heatTooltip(days[state.heatCursor], locale);
    panel.append(grid, el("div", "heat-foot", undefined));
    panel.lastChild.append(caption, legend);
    return panel;
}

function appsView(summary, locale) {
    const panel = section("apps", "Where you read", "apps-title");
    const apps = summary.apps ?? [];
    if (!apps.length) {
        panel.append(el("p", "muted", "Apps show up here after your first read."));
        return panel;
    }
    const list = el("ul", "app-list");
    for (const app of appShares(apps)) {
        const row = el("li", "app-row");
        const bar = el("span", "app-bar");
        bar.setAttribute("aria-hidden", "true");
        const fill = el("span", "app-fill");
        fill.style.width = `${app.percent}%`;
        bar.append(fill);
        row.append(el("span", "app-name", app.app), bar, el("span", "app-words", `${formatNumber(app.words, locale)} words`));
        list.append(row);
    }
    panel.append(list);
    return panel;
}

function historyView(history, locale, now, state, actions) {
    const panel = section("history", "History", "history-title");
    if (!history.length) {
        panel.append(el("p", "muted", "Your reads appear here. Stored only on this computer."));
        return panel;
    }
    const clear = button("link clear-history", "Clear history", { focusKey: "clear" });
    clear.addEventListener("click", actions.askClear);
    panel.querySelector(".panel-title").after(clear);

    const shown = state.expanded ? history : history.slice(0, HISTORY_SHOWN);
    const list = el("ul", "history-list");
    for (const item of shown) {
        const row = el("li", "history-item");
        row.dataset.id = String(item.id);
        const preview = item.preview ? el("p", "history-preview", item.preview) : el("p", "history-preview empty");
        if (!item.preview) preview.append(el("em", "", "Text not kept"));
        preview.id = `history-preview-${item.id}`;
        const text = el("div", "history-text");
        text.append(preview, el("p", "history-line", historyLine(item, now, locale)));
        const buttons = el("div", "history-actions");
        if (item.preview) {
            const again = button("icon-button read-again", "▶", { title: "Read again", label: "Read again", focusKey: `again-${item.id}` });
            again.setAttribute("aria-describedby", preview.id);
            again.addEventListener("click", () => actions.readAgain(item));
            buttons.append(again);
        }
        const remove = button("icon-button delete", "×", { title: "Delete", label: "Delete", focusKey: `delete-${item.id}` });
        remove.setAttribute("aria-describedby", preview.id);
        remove.addEventListener("click", () => actions.remove(item));
        buttons.append(remove);
        row.append(text, buttons);
        list.append(row);
    }
    panel.append(list);
    if (history.length > HISTORY_SHOWN) {
        const toggle = button("link history-toggle", state.expanded ? "Show fewer" : `Show all ${history.length}`, { focusKey: "toggle" });
        toggle.setAttribute("aria-expanded", String(state.expanded));
        toggle.addEventListener("click", actions.toggle);
        panel.append(toggle);
    }
    return panel;
}

function confirmDialog(onConfirm) {
    const dialog = el("dialog", "confirm");
    dialog.setAttribute("aria-labelledby", "confirm-title");
    dialog.setAttribute("aria-describedby", "confirm-text");
    const title = el("h2", "", "Clear your reading history?");
    title.id = "confirm-title";
    const text = el("p", "", "Every read kept on this computer for this account is deleted, and your stats start again from zero. This can't be undone.");
    text.id = "confirm-text";
    const cancel = button("button secondary", "Cancel");
    const confirm = button("button danger", "Clear history");
    cancel.addEventListener("click", () => dialog.close());
    confirm.addEventListener("click", () => {
        dialog.close();
        onConfirm();
    });
    const actions = el("div", "dialog-actions");
    actions.append(cancel, confirm);
    dialog.append(title, text, actions);
    return { dialog, open: () => (dialog.showModal(), cancel.focus()) };
}

// The Home tab. `load()` fetches and shows the figures; calls that overlap keep only the last.
export function createHome({ locale = navigator.language, now = () => Date.now() } = {}) {
    const root = el("div", "home");
    root.setAttribute("role", "tabpanel");
    const state = { expanded: false, heatCursor: null, data: null, generation: 0, error: "", actionError: "" };

    const body = el("div", "home-body");
    const clearing = confirmDialog(async () => {
        try {
            await invoke("stats_clear");
            state.actionError = "";
        } catch (failure) {
            state.actionError = String(failure);
        }
        await load();
        // The control that opened the dialog is gone with the history.
        if (!root.contains(document.activeElement)) root.focus();
    });
    root.tabIndex = -1;
    root.append(body, clearing.dialog);

    const actions = {
        askClear: () => clearing.open(),
        toggle() {
            state.expanded = !state.expanded;
            render();
        },
        async readAgain(item) {
            try {
                const text = await invoke("stats_text", { id: item.id });
                if (typeof text === "string" && text.length > 0) {
                    await invoke("read_text", { text, source: item.sourceApp ?? "" });
                }
                state.actionError = "";
            } catch (failure) {
                state.actionError = String(failure);
            }
            render();
        },
        async remove(item) {
            const position = state.data?.history.findIndex((entry) => entry.id === item.id) ?? -1;
            try {
                await invoke("stats_delete", { id: item.id });
                state.actionError = "";
            } catch (failure) {
                state.actionError = String(failure);
            }
            await load();
            // Keep the keyboard where it was: on the row that took the deleted one's place.
            if (!root.contains(document.activeElement) || document.activeElement === root) {
                const rows = root.querySelectorAll(".history-item");
                const next = rows[Math.min(position, rows.length - 1)];
                (next?.querySelector(".delete") ?? root).focus();
            }
        },
    };

    let shown = "";
    function render() {
        // A reload that brings the same figures in the same minute changes nothing on screen, so
        // it leaves the page (and whatever the pointer or keyboard is on) alone.
        const key = JSON.stringify([state.data, state.error, state.actionError, state.expanded, Math.floor(now() / 60000)]);
        if (key === shown) return;
        shown = key;
        const focused = document.activeElement?.dataset?.focusKey;
        const content = [];
        if (state.error) {
            content.push(el("p", "load-error", state.error));
            content[0].setAttribute("role", "alert");
        } else if (!state.data) {
            content.push(el("p", "loading", "Loading…"));
        } else {
            const { summary, history } = state.data;
            const time = now();
            if (!summary.totalReads) content.push(emptyNote());
            content.push(tilesView(summary, locale));
            const row = el("div", "home-row");
            row.append(heatMapView(summary, locale, state), appsView(summary, locale));
            content.push(row);
            const historyPanel = historyView(history, locale, time, state, actions);
            if (state.actionError) {
                const failure = el("p", "form-error", state.actionError);
                failure.setAttribute("role", "alert");
                historyPanel.querySelector(".panel-title").after(failure);
            }
            content.push(historyPanel);
        }
        body.replaceChildren(...content);
        root.setAttribute("aria-busy", String(!state.data && !state.error));
        if (focused) root.querySelector(`[data-focus-key="${CSS.escape(focused)}"]`)?.focus();
    }

    async function load() {
        const generation = ++state.generation;
        // Marks on the page's timeline, for the benchmark's breakdown of Home's first render.
        performance.mark("home:asked");
        try {
            const answers = Promise.all([invoke("stats_summary"), invoke("stats_history", { limit: HISTORY_LIMIT })]);
            prepareFormats(locale);
            const [summary, history] = await answers;
            performance.mark("home:answered");
            if (generation !== state.generation) return;
            if (!summary || typeof summary !== "object") throw "stats unavailable";
            state.data = { summary, history: Array.isArray(history) ? history : [] };
            state.error = "";
        } catch (failure) {
            if (generation !== state.generation) return;
            state.error = String(failure);
            state.data = null;
        }
        render();
        performance.mark("home:built");
    }

    render();
    return {
        element: root,
        load,
        // Whether figures are on their way or here already, so a fresh tab need not ask again.
        get loadedOrLoading() {
            return state.generation > 0;
        },
    };
}
