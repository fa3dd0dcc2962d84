// The Settings tab's account panel: plan and usage, then the account's details with its name,
// e-mail change, password, sign-in methods and deletion. Each action shows its failure as the
// program words it, beside the action.

import { invoke } from "./bridge.js";
import { button, el, field, input, message } from "./dom.js";
import { CODE_LENGTH, digitsOnly } from "./signin-form.js";
import { isPro, planNote, providerChips, usageLine, usagePercent } from "./settings-model.js";

export const OFFLINE_DETAILS = "You're offline. Account details will load when you're back.";
export const PASSWORD_CLOSE_MS = 1200;

// Runs `action` with `control` busy (disabled, showing `busyText`), then puts the label back.
async function busy(control, busyText, action) {
    const label = control.textContent;
    control.disabled = true;
    control.textContent = busyText;
    try {
        return await action();
    } finally {
        control.textContent = label;
        control.disabled = false;
    }
}

function row(title, ...children) {
    const node = el("div", "account-row");
    const heading = el("h3", "row-title", title);
    node.append(heading, ...children);
    return node;
}

function nameRow(details, uid) {
    const name = input({ type: "text", maxLength: 80, placeholder: "How should we address you?", value: details.name });
    let saved = details.name;
    const save = button("button secondary", "Save");
    const note = message("row-note", "status");
    const refresh = () => (save.disabled = name.value.trim() === saved);
    name.addEventListener("input", () => {
        note.textContent = "";
        refresh();
    });
    save.addEventListener("click", async () => {
        try {
            await busy(save, "Saving…", () => invoke("account_update_name", { name: name.value }));
            saved = name.value.trim();
            note.textContent = "Saved";
        } catch (failure) {
            note.textContent = String(failure);
        }
        refresh();
    });
    refresh();
    const line = el("div", "inline");
    line.append(field(`${uid}-name`, "Name", name), save);
    // The field's own label is the row's title.
    const wrap = el("div", "account-row");
    wrap.append(line, note);
    return wrap;
}

function emailRow(details, uid, reload) {
    const wrap = row("Email");
    const address = el("p", "row-value", details.email);
    const change = button("link", "Change");
    const panel = el("div", "subpanel");
    panel.hidden = true;
    const failure = message("form-error");
    let newAddress = "";

    const emailInput = input({ type: "email", name: "new-email", autocomplete: "email" });
    const send = button("button primary", "Send code");
    const cancel = button("link", "Cancel");
    const codeInput = input({ type: "text", name: "email-code", inputMode: "numeric", autocomplete: "one-time-code", maxLength: CODE_LENGTH, placeholder: "123456" });
    const confirm = button("button primary", "Confirm new email");
    const back = button("link", "Back");

    const current = details.email.trim().toLowerCase();
    const refresh = () => {
        const typed = emailInput.value.trim().toLowerCase();
        send.disabled = !typed.includes("@") || typed === current;
        confirm.disabled = codeInput.value.length !== CODE_LENGTH;
    };

    function showAddressStep() {
        failure.textContent = "";
        panel.replaceChildren(
            field(`${uid}-new-email`, "New email", emailInput),
            el("p", "hint", `We'll send a 6-digit code to the new address. Your stats and plan move with you. Current: ${details.email}.`),
            actions(send, cancel),
            failure,
        );
        refresh();
        emailInput.focus();
    }

    function showCodeStep() {
        failure.textContent = "";
        codeInput.value = "";
        panel.replaceChildren(
            el("p", "", `Code sent to ${newAddress}. It expires in 10 minutes.`),
            field(`${uid}-email-code`, "Code", codeInput),
            actions(confirm, back, cancel),
            failure,
        );
        refresh();
        codeInput.focus();
    }

    function close() {
        panel.hidden = true;
        change.hidden = false;
        change.focus();
    }

    emailInput.addEventListener("input", refresh);
    codeInput.addEventListener("input", () => {
        codeInput.value = digitsOnly(codeInput.value);
        refresh();
    });
    change.addEventListener("click", () => {
        panel.hidden = false;
        change.hidden = true;
        showAddressStep();
    });
    cancel.addEventListener("click", close);
    back.addEventListener("click", showAddressStep);
    send.addEventListener("click", async () => {
        try {
            const typed = emailInput.value.trim().toLowerCase();
            await busy(send, "Sending…", () => invoke("account_request_email_change", { email: typed }));
            newAddress = typed;
            showCodeStep();
        } catch (error) {
            failure.textContent = String(error);
            refresh();
        }
    });
    confirm.addEventListener("click", async () => {
        try {
            await busy(confirm, "Checking…", () => invoke("account_confirm_email_change", { email: newAddress, code: codeInput.value }));
            panel.hidden = true;
            reload();
        } catch (error) {
            failure.textContent = String(error);
            refresh();
        }
    });

    const line = el("div", "inline");
    line.append(address, change);
    wrap.append(line, panel);
    return wrap;
}

function passwordRow(uid) {
    const wrap = row("Password", el("p", "row-value muted", "Optional. Codes and Google always work too."));
    const open = button("link", "Set or change");
    const panel = el("div", "subpanel");
    panel.hidden = true;
    const first = input({ type: "password", name: "new-password", autocomplete: "new-password" });
    const second = input({ type: "password", name: "repeat-password", autocomplete: "new-password" });
    const save = button("button primary", "Save password");
    const failure = message("form-error");
    const refresh = () => (save.disabled = first.value.length < 8);
    for (const box of [first, second]) {
        box.addEventListener("input", () => {
            failure.textContent = "";
            refresh();
        });
    }
    open.addEventListener("click", () => {
        panel.hidden = !panel.hidden;
        if (!panel.hidden) first.focus();
    });
    save.addEventListener("click", async () => {
        if (first.value !== second.value) {
            failure.textContent = "The two passwords don't match.";
            return;
        }
        try {
            await busy(save, "Saving…", () => invoke("account_set_password", { password: first.value }));
            save.textContent = "Password saved";
            save.disabled = true;
            setTimeout(() => {
                panel.hidden = true;
                first.value = second.value = "";
                save.textContent = "Save password";
                refresh();
                open.focus();
            }, PASSWORD_CLOSE_MS);
        } catch (error) {
            failure.textContent = String(error);
        }
    });
    panel.append(
        field(`${uid}-password`, "New password", first),
        field(`${uid}-repeat`, "Repeat it", second),
        el("p", "hint", "At least 8 characters. Forgot it later? Sign in with an emailed code and set a new one here."),
        actions(save),
        failure,
    );
    refresh();
    wrap.append(open, panel);
    return wrap;
}

function methodsRow(details) {
    const chips = el("ul", "chips");
    chips.setAttribute("aria-label", "Sign-in methods");
    for (const label of providerChips(details.providers)) chips.append(el("li", "chip", label));
    return row("Sign-in methods", chips, el("p", "hint", "Google links itself when the email matches."));
}

function deleteRow(details, uid) {
    const wrap = row("Delete account", el("p", "row-value muted", "Removes your account, plan and usage on our side, and this computer's reading history."));
    const open = button("link danger-link", "Delete…");
    const panel = el("div", "subpanel danger-panel");
    panel.hidden = true;
    const confirmInput = input({ type: "email", name: "confirm-email", placeholder: details.email, autocomplete: "off" });
    const remove = button("button danger", "Delete my account");
    const keep = button("link", "Keep my account");
    const failure = message("form-error");
    const refresh = () => (remove.disabled = confirmInput.value.trim().toLowerCase() !== details.email.toLowerCase());
    confirmInput.addEventListener("input", refresh);
    open.addEventListener("click", () => {
        panel.hidden = false;
        open.hidden = true;
        confirmInput.focus();
    });
    keep.addEventListener("click", () => {
        panel.hidden = true;
        open.hidden = false;
        confirmInput.value = "";
        failure.textContent = "";
        refresh();
        open.focus();
    });
    remove.addEventListener("click", async () => {
        try {
            // Success signs out: the hub turns into the sign-in card on the status event.
            await busy(remove, "Deleting…", () => invoke("account_delete"));
        } catch (error) {
            failure.textContent = String(error);
            refresh();
        }
    });
    panel.append(el("p", "", "This can't be undone. Type your email to confirm."), field(`${uid}-confirm`, "Your email", confirmInput), actions(remove, keep), failure);
    refresh();
    wrap.append(open, panel);
    return wrap;
}

function actions(...controls) {
    const node = el("div", "row-actions");
    node.append(...controls);
    return node;
}

// The panel; `update(status)` follows the account status, reloading the details when the address
// changes.
export function createAccountPanel({ locale = navigator.language } = {}) {
    const uid = "account";
    const root = el("div", "account-panel");
    const summary = el("div", "account-summary");
    const details = el("div", "account-details");
    root.append(summary, details);
    let status = null;
    let generation = 0;

    function renderSummary() {
        const who = el("div", "account-who");
        const chip = el("span", `chip plan ${isPro(status) ? "pro" : "free"}`, isPro(status) ? "Pro" : "Free");
        const line = el("p", "account-line");
        line.append(el("strong", "", status.email ?? ""), " ", chip, planNote(status, locale));
        const signOut = button("button secondary sign-out", "Sign out");
        const failure = message("form-error");
        signOut.addEventListener("click", async () => {
            try {
                await busy(signOut, "Signing out…", () => invoke("auth_sign_out"));
            } catch (error) {
                failure.textContent = String(error);
            }
        });
        who.append(line, signOut);
        const percent = usagePercent(status);
        const bar = el("div", "usage-bar");
        bar.setAttribute("role", "progressbar");
        bar.setAttribute("aria-label", "Words used this week");
        bar.setAttribute("aria-valuemin", "0");
        bar.setAttribute("aria-valuemax", "100");
        bar.setAttribute("aria-valuenow", String(Math.round(percent)));
        const fill = el("span", "usage-fill");
        fill.style.width = `${percent}%`;
        bar.append(fill);
        summary.replaceChildren(who, failure, bar, el("p", "usage-line", usageLine(status, locale)));
    }

    async function loadDetails() {
        const mine = ++generation;
        details.replaceChildren(el("p", "muted", "Loading…"));
        let answer;
        try {
            answer = await invoke("account_details");
        } catch (failure) {
            if (mine !== generation) return;
            details.replaceChildren(message("form-error"));
            details.firstChild.textContent = String(failure) === "offline" ? OFFLINE_DETAILS : String(failure);
            return;
        }
        if (mine !== generation) return;
        const known = { email: answer?.email ?? "", name: answer?.name ?? "", providers: answer?.providers ?? [] };
        details.replaceChildren(
            nameRow(known, uid),
            emailRow(known, uid, loadDetails),
            passwordRow(uid),
            methodsRow(known),
            deleteRow(known, uid),
        );
    }

    return {
        element: root,
        update(next) {
            const emailChanged = next.email !== status?.email;
            status = next;
            renderSummary();
            if (emailChanged) loadDetails();
        },
    };
}
