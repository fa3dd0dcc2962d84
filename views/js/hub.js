// The hub: the program's main window. Signed out it shows the sign-in card; signed in, the word
// mark, the Home and Settings tabs and the chosen tab. It follows "nelta:auth" for as long as it
// is open, so signing in or out anywhere switches it at once.

import { invoke, listen } from "./bridge.js";
import { el } from "./dom.js";
import { createHome } from "./hub-home.js";
import { createSettingsTab } from "./settings-tab.js";
import { createSigninForm } from "./signin-form.js";

export const TABS = [
    { name: "stats", label: "Home" },
    { name: "settings", label: "Settings" },
];
// A read's record reaches the log a moment after the bar says it stopped.
export const RELOAD_AFTER_READ_MS = 600;

const SIGNED_OUT = { signedIn: false, email: null, plan: "free", proUntil: null, offline: false, wordsUsed: 0, wordsLimit: 2000 };

// The tab the page address asks for.
export function initialTab(search) {
    const params = new URLSearchParams(search);
    return params.get("tab") === "settings" || params.get("view") === "settings" ? "settings" : "stats";
}

function signinCard() {
    const card = el("section", "card signin-card");
    const heading = el("h1", "card-title", "Sign in to Nelta");
    heading.id = "signin-title";
    card.setAttribute("aria-labelledby", heading.id);
    const google = el("button", "button secondary google", "Continue with Google");
    google.type = "button";
    const form = createSigninForm();
    const browserNote = el("p", "card-note");
    browserNote.setAttribute("role", "status");
    google.addEventListener("click", async () => {
        google.disabled = true;
        browserNote.textContent = "";
        try {
            await invoke("auth_google");
            form.showError("");
            browserNote.textContent = "Finish signing in in your browser. Nelta takes you back here.";
        } catch (failure) {
            form.showError(failure);
        } finally {
            google.disabled = false;
        }
    });
    card.append(
        heading,
        el(
            "p",
            "card-text",
            "Your reading stats, history and weekly words live with your account. Use Google in your browser, an emailed code, or a password if you set one.",
        ),
        google,
        browserNote,
        el("div", "divider", "or"),
        form.element,
    );
    return { element: card, form };
}

export async function start(root = document.getElementById("view")) {
    const view = {
        status: null,
        tab: initialTab(location.search),
        mode: null,
        home: null,
        settings: null,
        card: null,
        tabs: null,
        panel: null,
    };
    let readTimer = 0;

    const header = el("header", "hub-header");
    const main = el("div", "hub-main");

    function buildHeader() {
        const mark = el("h1", "wordmark", "Nelta");
        const tablist = el("div", "tabs");
        tablist.setAttribute("role", "tablist");
        tablist.setAttribute("aria-label", "Hub");
        const buttons = TABS.map((tab) => {
            const button = el("button", "tab", tab.label);
            button.type = "button";
            button.id = `tab-${tab.name}`;
            button.dataset.tab = tab.name;
            button.setAttribute("role", "tab");
            button.setAttribute("aria-controls", "hub-panel");
            button.addEventListener("click", () => selectTab(tab.name));
            return button;
        });
        // Arrow keys move between the tabs, as in any tab strip.
        tablist.addEventListener("keydown", (event) => {
            const moves = { ArrowLeft: -1, ArrowRight: 1, Home: -Infinity, End: Infinity };
            if (!(event.key in moves)) return;
            event.preventDefault();
            const current = TABS.findIndex((tab) => tab.name === view.tab);
            const step = moves[event.key];
            const next = Number.isFinite(step) ? (current + step + TABS.length) % TABS.length : step < 0 ? 0 : TABS.length - 1;
            selectTab(TABS[next].name);
            buttons[next].focus();
        });
        tablist.append(...buttons);
        header.replaceChildren(mark, tablist);
        view.tabs = buttons;
    }

    function renderTab() {
        for (const button of view.tabs) {
            const selected = button.dataset.tab === view.tab;
            button.setAttribute("aria-selected", String(selected));
            button.tabIndex = selected ? 0 : -1;
        }
        if (view.tab === "stats") {
            view.home ??= createHome();
            view.panel = view.home.element;
        } else {
            view.settings ??= createSettingsTab();
            view.settings.update(view.status);
            view.panel = view.settings.element;
        }
        view.panel.id = "hub-panel";
        view.panel.setAttribute("aria-labelledby", `tab-${view.tab}`);
        main.replaceChildren(view.panel);
        root.dataset.tab = view.tab;
    }

    function selectTab(tab) {
        if (tab !== "stats" && tab !== "settings") return;
        const changed = tab !== view.tab;
        view.tab = tab;
        if (view.mode !== "tabs") return;
        if (changed) renderTab();
        if (tab === "stats") view.home.load();
    }

    function render() {
        const signedIn = Boolean(view.status?.signedIn);
        const mode = view.status === null ? "loading" : signedIn ? "tabs" : "signin";
        if (mode === view.mode && mode !== "tabs") return;
        const entering = mode !== view.mode;
        view.mode = mode;
        root.dataset.mode = mode;
        if (mode === "loading") {
            root.replaceChildren(el("p", "loading", "Loading…"));
        } else if (mode === "signin") {
            view.home = null;
            view.settings = null;
            view.card = signinCard();
            const page = el("main", "hub-signin");
            page.append(view.card.element);
            root.replaceChildren(page);
            view.card.form.focus();
        } else if (entering) {
            view.card = null;
            buildHeader();
            const page = el("main", "hub-page");
            page.append(main);
            root.replaceChildren(header, page);
            const prefetched = view.home?.loadedOrLoading;
            renderTab();
            if (view.tab === "stats" && !prefetched) view.home.load();
        } else {
            // Plan and usage follow every status; edits in the tab stay as they are.
            view.settings?.update(view.status);
        }
    }

    function setStatus(status) {
        performance.mark("hub:status");
        view.status = status && typeof status === "object" ? status : SIGNED_OUT;
        render();
    }

    function reloadHome() {
        if (view.mode === "tabs" && view.tab === "stats") view.home?.load();
    }

    render();
    listen("nelta:auth", setStatus);
    listen("nelta:hub-tab", (tab) => {
        // The program brings an open hub forward with this, so it is also the moment to refresh.
        if (tab === "stats" || tab === "settings") selectTab(tab);
    });
    listen("nelta:auth-error", (text) => view.card?.form.showError(text));
    listen("nelta:read-ended", () => {
        clearTimeout(readTimer);
        readTimer = setTimeout(reloadHome, RELOAD_AFTER_READ_MS);
    });
    window.addEventListener("focus", reloadHome);

    let first = SIGNED_OUT;
    const asked = invoke("auth_status");
    // Most opens are of a signed-in Home: its figures are asked for alongside the status, and
    // dropped if the status says signed out.
    if (view.tab === "stats") {
        view.home = createHome();
        view.home.load();
    }
    try {
        first = await asked;
    } catch {
        // Shown signed out: the card is the way back in.
    }
    // An event that came first is newer than this answer.
    if (view.status === null) setStatus(first);
}
