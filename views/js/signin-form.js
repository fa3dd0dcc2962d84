// The sign-in form shared by the hub and onboarding: an e-mailed code, or an address and a
// password. A successful sign-in needs nothing from the form: the program's "nelta:auth" event
// switches whatever view holds it. Failures are shown under the form as the program words them.

import { invoke } from "./bridge.js";
import { field } from "./dom.js";

export const CODE_LENGTH = 6;

export const digitsOnly = (text) => String(text).replace(/\D/g, "").slice(0, CODE_LENGTH);

let nextFormId = 1;

function make(tag, props = {}, children = []) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(props)) {
        if (key === "text") node.textContent = value;
        else if (key === "className") node.className = value;
        else if (key.startsWith("aria") || key.startsWith("data")) node.setAttribute(key.replace(/[A-Z]/g, (c) => `-${c.toLowerCase()}`), value);
        else node[key] = value;
    }
    node.append(...children);
    return node;
}

// Builds the form. `full` adds the "Continue with Google in your browser" button on top (the
// account panel); the compact form (sign-in card, onboarding) leaves it to its holder.
export function createSigninForm({ full = false } = {}) {
    const uid = `signin-${nextFormId++}`;
    const state = { step: "email", email: "", password: "", code: "", sentTo: "", busy: false, error: "" };

    const root = make("form", { className: "signin-form", noValidate: true, ariaLabel: "Sign in" });
    const body = make("div", { className: "signin-step" });
    const error = make("p", { className: "form-error", id: `${uid}-error`, role: "alert" });
    if (full) {
        const google = make("button", { type: "button", className: "button secondary google", text: "Continue with Google in your browser" });
        google.addEventListener("click", () => run("auth_google", {}));
        root.append(google, make("div", { className: "divider", text: "or" }));
    }
    root.append(body, error);

    const emailInput = make("input", { type: "email", name: "email", required: true, autocomplete: "email", placeholder: "you@example.com" });
    const passwordInput = make("input", { type: "password", name: "password", required: true, autocomplete: "current-password" });
    const codeInput = make("input", {
        type: "text",
        name: "code",
        inputMode: "numeric",
        autocomplete: "one-time-code",
        placeholder: "123456",
        maxLength: CODE_LENGTH,
        required: true,
    });
    for (const input of [emailInput, passwordInput, codeInput]) input.setAttribute("aria-describedby", error.id);

    emailInput.addEventListener("input", () => {
        state.email = emailInput.value;
        refresh();
    });
    passwordInput.addEventListener("input", () => {
        state.password = passwordInput.value;
        refresh();
    });
    codeInput.addEventListener("input", () => {
        state.code = digitsOnly(codeInput.value);
        if (codeInput.value !== state.code) codeInput.value = state.code;
        refresh();
    });

    const submit = make("button", { type: "submit", className: "button primary" });
    const switchLink = make("button", { type: "button", className: "link" });

    const STEPS = {
        email: {
            build: () => [field(`${uid}-email`, "Email", emailInput)],
            label: "Email me a code",
            busyLabel: "Sending…",
            ready: () => state.email.includes("@"),
            link: "Have a password? Sign in with it",
            linkTo: "password",
            focus: emailInput,
            async act() {
                const address = state.email.trim();
                await invoke("auth_send_code", { email: address });
                state.sentTo = address;
                state.code = "";
                show("code");
            },
        },
        password: {
            build: () => [field(`${uid}-email`, "Email", emailInput), field(`${uid}-password`, "Password", passwordInput)],
            label: "Sign in",
            busyLabel: "Signing in…",
            ready: () => state.email.includes("@") && state.password.length > 0,
            link: "Email me a code instead",
            linkTo: "email",
            focus: emailInput,
            act: () => invoke("auth_password", { email: state.email, password: state.password }),
        },
        code: {
            build: () => [
                make("p", { className: "code-sent", text: `We sent a 6-digit code to ${state.sentTo}. It expires in 10 minutes.` }),
                field(`${uid}-code`, "Code", codeInput),
            ],
            label: "Sign in",
            busyLabel: "Checking…",
            ready: () => state.code.length === CODE_LENGTH,
            link: "Use a different email",
            linkTo: "email",
            focus: codeInput,
            act: () => invoke("auth_verify", { email: state.sentTo, code: state.code }),
        },
    };

    function refresh() {
        const step = STEPS[state.step];
        submit.textContent = state.busy ? step.busyLabel : step.label;
        submit.disabled = state.busy || !step.ready();
        switchLink.disabled = state.busy;
        error.textContent = state.error;
        root.setAttribute("aria-busy", String(state.busy));
    }

    function show(stepName, { focus = true } = {}) {
        state.step = stepName;
        state.error = "";
        const step = STEPS[stepName];
        emailInput.value = state.email;
        passwordInput.value = state.password;
        codeInput.value = state.code;
        switchLink.textContent = step.link;
        body.replaceChildren(...step.build(), make("div", { className: "form-actions" }, [submit, switchLink]));
        root.dataset.step = stepName;
        refresh();
        if (focus) step.focus.focus();
    }

    async function run(command, args) {
        if (state.busy) return;
        state.busy = true;
        state.error = "";
        refresh();
        try {
            if (command) await invoke(command, args);
            else await STEPS[state.step].act();
        } catch (failure) {
            state.error = String(failure);
        } finally {
            state.busy = false;
            refresh();
        }
    }

    switchLink.addEventListener("click", () => {
        if (!state.busy) show(STEPS[state.step].linkTo);
    });
    root.addEventListener("submit", (event) => {
        event.preventDefault();
        if (!submit.disabled) run(null);
    });

    show("email", { focus: false });

    return {
        element: root,
        get step() {
            return state.step;
        },
        // Puts a failure that happened outside the form (a browser sign-in) under it.
        showError(text) {
            state.error = String(text);
            refresh();
        },
        focus: () => STEPS[state.step].focus.focus(),
    };
}
