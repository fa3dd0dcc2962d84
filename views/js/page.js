// Start-up shared by every view: which view this page is, error reports, selection reporting.

import { invoke, transportName } from "./bridge.js";
import { installSpeechSynthesis } from "./speech-synthesis.js";

export const VIEWS = ["bar", "hub", "onboarding", "snip"];
const MESSAGE_LIMIT = 500;
const STACK_LIMIT = 4000;
export const SELECTION_QUIET_MS = 80;

// The view named by the page address; no (or an unknown) name means the bar. "settings" is the hub
// opened on its Settings tab.
export function viewName(search) {
    const name = new URLSearchParams(search).get("view");
    if (name === "settings") return "hub";
    return VIEWS.includes(name) ? name : "bar";
}

function describe(reason) {
    if (reason instanceof Error) return { message: reason.message, stack: reason.stack ?? "" };
    if (reason && typeof reason === "object" && typeof reason.message === "string") {
        return { message: reason.message, stack: String(reason.stack ?? "") };
    }
    return { message: String(reason), stack: "" };
}

function report(kind, { message, stack }) {
    invoke("report_error", {
        kind,
        message: String(message ?? "").slice(0, MESSAGE_LIMIT),
        stack: String(stack ?? "").slice(0, STACK_LIMIT),
    }).catch(() => {});
}

// Uncaught errors and unhandled rejections go to the error reports, tagged with the view.
export function reportErrors(view, target = window) {
    target.addEventListener("error", (event) => {
        const fromError = event.error !== undefined && event.error !== null;
        report(`js:${view}`, fromError ? describe(event.error) : { message: event.message, stack: "" });
    });
    target.addEventListener("unhandledrejection", (event) => {
        report(`promise:${view}`, describe(event.reason));
    });
}

// Tells the program what is selected in this view once the selection has been still for a moment,
// so that a read started while this window is in front takes it.
export function reportSelection(doc = document) {
    let timer = null;
    doc.addEventListener("selectionchange", () => {
        clearTimeout(timer);
        timer = setTimeout(() => {
            const selection = doc.getSelection();
            invoke("set_own_selection", { text: selection ? selection.toString() : "" }).catch(() => {});
        }, SELECTION_QUIET_MS);
    });
}

export function startPage(view) {
    document.documentElement.dataset.view = view;
    reportErrors(view);
    // The bar's own text is what is being read; selecting in it must not become the next read.
    if (view !== "bar") reportSelection();
    // The program's web engine has no voices of its own: its pages speak with the program's.
    if (transportName === "qt") installSpeechSynthesis(window);
}
