// A scripted stand-in for the program, for running the views in a plain browser. A test answers
// commands (`handle`), pushes channel messages (through the sender its handler receives) and emits
// events (`emit`); it sees every call and every event the view sent. A test prepares the host
// before the views load by defining `window.neltaTestSetup = (host) => {…}`.

const QUIET = ["client_log", "report_error", "set_own_selection"];

function errorText(error) {
    if (typeof error === "string") return error;
    if (error && typeof error.message === "string") return error.message;
    return String(error);
}

const clone = (value) => (value === undefined ? null : JSON.parse(JSON.stringify(value)));

// Bytes a handler answers (an ArrayBuffer or a typed array) reach the view as an ArrayBuffer of
// their own, as the program's transport delivers them.
function answerClone(value) {
    if (value instanceof ArrayBuffer) return value.slice(0);
    if (ArrayBuffer.isView(value)) {
        return value.buffer.slice(value.byteOffset, value.byteOffset + value.byteLength);
    }
    return clone(value);
}

class TestHost {
    constructor(Channel) {
        this.Channel = Channel;
        this.handlers = new Map();
        this.shellHandlers = new Map();
        this.listeners = new Map();
        this.calls = [];
        this.shellCalls = [];
        this.emitted = [];
        this.config = { version: "0.3.18", elevenLabsSocket: "" };
        for (const command of QUIET) this.handlers.set(command, () => null);
    }

    handle(command, fn) {
        this.handlers.set(command, fn);
    }

    handleShell(name, fn) {
        this.shellHandlers.set(name, fn);
    }

    callsOf(command) {
        return this.calls.filter((call) => call.command === command).map((call) => call.args);
    }

    // Delivers an event to this view's listeners.
    emit(event, payload = null) {
        for (const handler of [...(this.listeners.get(event) ?? [])]) handler(clone(payload));
    }

    async invoke(command, args) {
        const plain = {};
        // As in the program, a channel carries messages only until its call has answered.
        let answered = false;
        for (const [key, value] of Object.entries(args ?? {})) {
            if (value instanceof this.Channel) {
                plain[key] = { send: (message) => answered || value.deliver(clone(message)) };
            } else {
                plain[key] = clone(value);
            }
        }
        this.calls.push({ command, args: JSON.parse(JSON.stringify(args ?? {})) });
        const handler = this.handlers.get(command);
        if (!handler) throw `unknown command: ${command}`;
        try {
            return answerClone(await handler(plain));
        } catch (error) {
            throw errorText(error);
        } finally {
            answered = true;
        }
    }

    async shell(name, args) {
        this.shellCalls.push({ name, args: clone(args) });
        const handler = this.shellHandlers.get(name);
        if (handler) return clone(await handler(args));
        switch (name) {
            case "appVersion":
                return this.config.version;
            case "config":
                return { elevenLabsSocket: this.config.elevenLabsSocket };
            case "window.position":
                return { x: window.screenX, y: window.screenY };
            case "window.size":
                return { width: window.outerWidth, height: window.outerHeight };
            case "window.scaleFactor":
                return window.devicePixelRatio;
            default:
                return null;
        }
    }
}

export function createTransport({ Channel }) {
    const host = new TestHost(Channel);
    window.neltaTestHost = host;
    window.neltaTestSetup?.(host);
    return {
        name: "test",
        invoke: (command, args) => host.invoke(command, args),
        listen(event, handler) {
            if (!host.listeners.has(event)) host.listeners.set(event, new Set());
            host.listeners.get(event).add(handler);
            return () => host.listeners.get(event)?.delete(handler);
        },
        async emit(event, payload) {
            host.emitted.push({ event, payload: clone(payload) });
            host.emit(event, payload);
        },
        shell: (name, args) => host.shell(name, args),
    };
}
