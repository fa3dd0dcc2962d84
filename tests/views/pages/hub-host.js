// The scripted program behind the hub and the welcome tour in the browser tests. A test shapes
// `window.hubHost` before the view starts (or later): the account status, the read log's answers,
// the settings and their defaults, failures by command, and commands held until the test settles
// them with `hubHost.settle(command, error?)`.
window.hubHost = {
    status: { signedIn: false, email: null, plan: "", proUntil: null, offline: false, wordsUsed: 0, wordsLimit: 0 },
    summary: null,
    history: [],
    settings: {
        hotkey: "Ctrl+Alt", provider: "elevenlabs", rate: 1, webVoice: "", elevenApiKey: "",
        elevenVoiceId: "EXAVITQu4vr4xnSDxMaL", elevenModelId: "eleven_flash_v2_5", autoHide: true,
        keepHistory: true, launchAtLogin: true, telemetry: true, onboarded: true, installId: "id",
        accountEmail: "reader@example.com", cachedPlan: "pro", duckAudio: false, translateTo: "",
        translateEngine: "fast", matchVoice: true, snipHotkey: "Ctrl+Alt+Shift", skipEmoji: true,
        hadAccessibility: false,
    },
    // What get_settings {defaults: true} answers.
    defaults: {
        hotkey: "Ctrl+Alt", provider: "nelta", rate: 1, webVoice: "", elevenApiKey: "",
        elevenVoiceId: "EXAVITQu4vr4xnSDxMaL", elevenModelId: "eleven_flash_v2_5", autoHide: true,
        keepHistory: true, launchAtLogin: true, telemetry: true, onboarded: false, installId: "",
        accountEmail: "", cachedPlan: "free", duckAudio: false, translateTo: "",
        translateEngine: "fast", matchVoice: true, snipHotkey: "Ctrl+Alt+Shift", skipEmoji: true,
        hadAccessibility: false,
    },
    details: { email: "reader@example.com", name: "Ada", providers: ["email", "google"], createdAt: null },
    models: {},
    // The service's translation targets; null: the command is not answered.
    targets: null,
    // Why the program does not update itself, as the window shell's configuration says; null: it does.
    updatesUnavailable: null,
    texts: {},
    fail: {},
    hold: {},
    held: {},
    settle(command, error) {
        const waiting = this.held[command];
        delete this.held[command];
        if (waiting) error ? waiting.reject(error) : waiting.resolve();
    },
};

window.neltaTestSetup = (host) => {
    const h = window.hubHost;
    host.handleShell("config", () => ({ elevenLabsSocket: "", updatesUnavailable: h.updatesUnavailable }));
    const answer = (command, value) => async (args) => {
        if (h.hold[command]) {
            await new Promise((resolve, reject) => (h.held[command] = { resolve, reject }));
        }
        if (h.fail[command]) throw h.fail[command];
        return typeof value === "function" ? value(args) : value;
    };
    host.handle("auth_status", answer("auth_status", () => h.status));
    host.handle("stats_summary", answer("stats_summary", () => h.summary));
    host.handle("stats_history", answer("stats_history", ({ limit }) => h.history.slice(0, limit)));
    host.handle("stats_text", answer("stats_text", ({ id }) => h.texts[id] ?? null));
    host.handle("stats_delete", answer("stats_delete", ({ id }) => {
        h.history = h.history.filter((item) => item.id !== id);
        return null;
    }));
    host.handle("stats_clear", answer("stats_clear", () => {
        h.history = [];
        return null;
    }));
    host.handle("get_settings", answer("get_settings", (args) => (args.defaults ? h.defaults : h.settings)));
    host.handle("save_settings", answer("save_settings", ({ settings }) => {
        h.settings = settings;
        return null;
    }));
    host.handle("account_details", answer("account_details", () => h.details));
    host.handle("translate_targets", answer("translate_targets", () => {
        if (!h.targets) throw "offline: the service is not reachable";
        return h.targets;
    }));
    host.handle("model_status", answer("model_status", ({ pair }) => h.models[pair] ?? { available: false, downloaded: false, bytes: 0 }));
    for (const command of [
        "read_text", "auth_send_code", "auth_google", "auth_sign_out", "set_launch_at_login", "suspend_hotkey",
        "resume_hotkey", "test_read", "send_feedback", "open_onboarding", "model_download", "model_remove",
        "account_update_name", "account_request_email_change", "account_set_password", "account_delete",
        "finish_onboarding",
    ]) {
        host.handle(command, answer(command, null));
    }
    for (const command of ["auth_verify", "auth_password", "account_confirm_email_change"]) {
        host.handle(command, answer(command, () => ({ ...h.status, signedIn: true })));
    }
};
