// The views' one way to the program: commands, events, channels and the window shell's
// operations. The transport is chosen once, when the module loads.

const TRANSPORTS = [
    // The desktop shell's transport is listed here, ahead of the test transport, and is chosen
    // whenever its page object is present.
    {
        name: "qt",
        available: () => typeof window.QWebChannel === "function" && Boolean(window.qt?.webChannelTransport),
        load: () => import("./transport-qt.js"),
    },
    { name: "test", available: () => true, load: () => import("./transport-test.js") },
];

let nextChannelId = 1;

// A one-way, ordered message stream from the program to this view, passed as a command argument.
export class Channel {
    constructor(onMessage) {
        this.id = nextChannelId++;
        this.onMessage = onMessage;
    }

    deliver(message) {
        try {
            this.onMessage?.(message);
        } catch (error) {
            queueMicrotask(() => {
                throw error;
            });
        }
    }

    toJSON() {
        return { __channel: this.id };
    }
}

async function selectTransport() {
    for (const entry of TRANSPORTS) {
        if (entry.available()) return (await entry.load()).createTransport({ Channel });
    }
    throw new Error("no bridge transport available");
}

const transport = await selectTransport();

// Calls a command; resolves to its result or rejects with its error text (a string).
export function invoke(command, args = {}) {
    return transport.invoke(command, args);
}

// Follows an event; `handler` receives the payload. Returns the function that stops following.
export function listen(event, handler) {
    return transport.listen(event, handler);
}

// Sends an event to every window.
export function emit(event, payload = null) {
    return transport.emit(event, payload);
}

const op = (name) => (args = {}) => transport.shell(name, args);

// The window shell's operations that views use. Each resolves to the shell's answer.
export const shell = {
    window: {
        position: op("window.position"),
        setPosition: (x, y) => transport.shell("window.setPosition", { x, y }),
        size: op("window.size"),
        setSize: (width, height) => transport.shell("window.setSize", { width, height }),
        scaleFactor: op("window.scaleFactor"),
        show: op("window.show"),
        hide: op("window.hide"),
        close: op("window.close"),
        focus: op("window.focus"),
    },
    appVersion: op("appVersion"),
    // Build constants the views need, e.g. {elevenLabsSocket: "wss://…"}.
    config: op("config"),
    updater: {
        check: op("updater.check"),
        // Resolves once the update is downloaded and verified. `onProgress` hears the download's
        // {version, received, total} (total null when the server gave no length) as it goes.
        async download(args = {}, onProgress = null) {
            const stop = onProgress ? transport.listen("nelta:update-progress", onProgress) : () => {};
            try {
                return await transport.shell("updater.download", args);
            } finally {
                stop();
            }
        },
        install: op("updater.install"),
    },
    restart: op("restart"),
    message: (text, options = {}) => transport.shell("message", { text, ...options }),
};

export const transportName = transport.name;

// Diagnostics and tests attached over the remote-debugging port drive any view through this.
window.nelta = { invoke, listen, emit };
