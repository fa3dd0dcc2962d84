// The scripted program behind the hub in the browser tests. A test shapes `window.hubHost`
// before the view starts (or later): the account status, the read log's answers, failures by
// command, and commands held until the test settles them with `hubHost.settle(command, error?)`.
window.hubHost = {
    status: { signedIn: false, email: null, plan: "", proUntil: null, offline: false, wordsUsed: 0, wordsLimit: 0 },
    summary: null,
    history: [],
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
    for (const command of ["read_text", "auth_send_code", "auth_google", "auth_sign_out"]) {
        host.handle(command, answer(command, null));
    }
    for (const command of ["auth_verify", "auth_password"]) {
        host.handle(command, answer(command, () => ({ ...h.status, signedIn: true })));
    }
};
