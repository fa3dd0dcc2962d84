// The desktop program's transport: the page's bridge object over QWebChannel. JSON travels as
// strings; each call carries an id that its answer returns with. Events arrive for this window
// only (or for all windows); channel messages arrive in order, before their call's answer.

function connectChannel() {
    return new Promise((resolve) => {
        // eslint-disable-next-line no-undef
        new QWebChannel(qt.webChannelTransport, (channel) => resolve(channel.objects.nelta));
    });
}

const parse = (text) => (text === "" || text === undefined ? null : JSON.parse(text));

// A command that answers bytes (a model file) arrives as {"__bytes": Base64}; the view gets an
// ArrayBuffer.
function answerValue(value) {
    if (value === null || typeof value !== "object" || typeof value.__bytes !== "string") return value;
    if (Object.keys(value).length !== 1) return value;
    const text = atob(value.__bytes);
    const bytes = new Uint8Array(text.length);
    for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
    return bytes.buffer;
}

export async function createTransport({ Channel }) {
    const host = await connectChannel();
    const pending = new Map();
    const channels = new Map();
    const listeners = new Map();
    let nextId = 1;

    host.reply.connect((id, ok, text) => {
        const call = pending.get(id);
        if (!call) return;
        pending.delete(id);
        for (const channelId of call.channelIds) channels.delete(channelId);
        if (ok) {
            try {
                call.resolve(answerValue(parse(text)));
            } catch (error) {
                call.reject(`unreadable answer: ${error.message}`);
            }
        } else {
            call.reject(text);
        }
    });
    host.channelMessage.connect((channelId, text) => {
        channels.get(channelId)?.deliver(parse(text));
    });
    host.event.connect((name, text) => {
        const handlers = listeners.get(name);
        if (!handlers || handlers.size === 0) return;
        const payload = parse(text);
        for (const handler of [...handlers]) {
            try {
                handler(payload);
            } catch (error) {
                queueMicrotask(() => {
                    throw error;
                });
            }
        }
    });

    function call(method, name, args, channelIds = []) {
        const id = nextId++;
        return new Promise((resolve, reject) => {
            pending.set(id, { resolve, reject, channelIds });
            host[method](id, name, JSON.stringify(args ?? {}));
        });
    }

    // Every listener is connected: events held for this page may come now.
    host.ready();

    return {
        name: "qt",
        invoke(command, args = {}) {
            const channelIds = [];
            for (const value of Object.values(args ?? {})) {
                if (value instanceof Channel) {
                    channels.set(value.id, value);
                    channelIds.push(value.id);
                }
            }
            return call("invoke", command, args, channelIds);
        },
        listen(event, handler) {
            if (!listeners.has(event)) listeners.set(event, new Set());
            listeners.get(event).add(handler);
            return () => listeners.get(event)?.delete(handler);
        },
        async emit(event, payload) {
            host.emitEvent(event, payload === undefined ? "null" : JSON.stringify(payload));
        },
        // Window operations answer in physical pixels for positions and sizes, except setSize,
        // which takes logical pixels (as the bar's own size is given).
        shell: (operation, args = {}) => call("shell", operation, args),
    };
}
