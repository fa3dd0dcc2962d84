// The direct stream: the first piece of a read spoken over the voice service's own streaming
// socket, opened before it is needed, with a single-use token the program fetches ahead.

export const TOKEN_FRESH_MS = 12 * 60 * 1000;
// How a service that issues no direct tokens at all answers the request for one.
export const NO_TOKENS_PREFIX = "unavailable:";
export const ARM_REUSE_MS = 170 * 1000;
export const STREAM_MODELS = ["eleven_flash_v2_5", "eleven_turbo_v2_5"];
export const STREAM_LANGUAGES = new Set(
    "ar bg cs da de el en es fi fil fr hi hr hu id it ja ko ms nl no pl pt ro ru sk sv ta tr uk vi zh".split(" "),
);

export function eligible(voice, model, language) {
    return (
        !!voice &&
        !voice.startsWith("google:") &&
        STREAM_MODELS.includes(model) &&
        (!language || STREAM_LANGUAGES.has(language))
    );
}

const keyOf = (voice, model, language) => `${voice}|${model}|${language ?? ""}`;

export function directUrl(origin, voice, model, language, token) {
    const query = new URLSearchParams({
        model_id: model,
        output_format: "mp3_44100_128",
        sync_alignment: "true",
        inactivity_timeout: "180",
        single_use_token: token,
    });
    if (language) query.set("language_code", language);
    const base = String(origin).replace(/\/+$/, "");
    return `${base}/v1/text-to-speech/${encodeURIComponent(voice)}/stream-input?${query}`;
}

// One socket message as a speech piece, an error ({error: text}), or null when it carries neither
// audio nor timings. Times arrive in milliseconds with durations; pieces carry seconds and ends.
export function pieceFromMessage(message) {
    if (!message || typeof message !== "object") return null;
    if ("error" in message) {
        const detail = typeof message.message === "string" ? message.message : message.error;
        return { error: `voice: ${typeof detail === "string" ? detail : JSON.stringify(detail)}` };
    }
    const piece = {};
    if (typeof message.audio === "string" && message.audio) piece.audio_base64 = message.audio;
    const alignment = message.alignment;
    if (alignment && Array.isArray(alignment.chars) && alignment.chars.length > 0) {
        const starts = alignment.charStartTimesMs ?? [];
        const durations = alignment.charDurationsMs ?? [];
        piece.alignment = {
            characters: alignment.chars,
            character_start_times_seconds: alignment.chars.map((_, i) => (Number(starts[i]) || 0) / 1000),
            character_end_times_seconds: alignment.chars.map(
                (_, i) => ((Number(starts[i]) || 0) + (Number(durations[i]) || 0)) / 1000,
            ),
        };
    }
    return piece.audio_base64 || piece.alignment ? piece : null;
}

const isLive = (socket) => !!socket && socket.readyState <= 1;

function closeQuietly(socket) {
    try {
        socket?.close();
    } catch {
        // already closed
    }
}

// One text spoken over one connection. Finishing and failing happen once; subscribers get what
// arrived before they subscribed replayed at once.
export class DirectSynthesis {
    constructor(key, text, connection) {
        this.key = key;
        this.text = text;
        this.connection = connection;
        this.socket = connection.socket;
        this.pieces = [];
        this.done = false;
        this.failed = null;
        this.cancelled = false;
        this.onPiece = null;
        this.onDone = null;
        this.onFail = null;
    }

    subscribe(onPiece, onDone, onFail) {
        this.onPiece = onPiece;
        this.onDone = onDone;
        this.onFail = onFail;
        for (const piece of this.pieces) onPiece?.(piece);
        if (this.done) onDone?.();
        else if (this.failed !== null) onFail?.(this.failed);
    }

    cancel() {
        this.cancelled = true;
        this.onPiece = this.onDone = this.onFail = null;
        closeQuietly(this.socket);
    }

    piece(piece) {
        if (this.done || this.failed !== null) return;
        this.pieces.push(piece);
        this.onPiece?.(piece);
    }

    finish() {
        if (this.done || this.failed !== null) return;
        this.done = true;
        closeQuietly(this.socket);
        this.onDone?.();
    }

    fail(message) {
        if (this.done || this.failed !== null) return;
        this.failed = message;
        closeQuietly(this.socket);
        this.onFail?.(message);
    }

    async run() {
        const opened = await this.connection.open;
        if (!opened || !this.socket) {
            this.fail("voice: couldn't reach the voice service");
            return;
        }
        if (this.cancelled) {
            closeQuietly(this.socket);
            return;
        }
        this.socket.addEventListener("message", (event) => this.message(event.data));
        this.socket.addEventListener("close", () => {
            if (this.pieces.length > 0) this.finish();
            else this.fail("voice: the voice service closed the connection");
        });
        this.socket.addEventListener("error", () => this.fail("voice: the voice service connection failed"));
        try {
            this.socket.send(JSON.stringify({ text: `${this.text} `, flush: true }));
            this.socket.send(JSON.stringify({ text: "" }));
        } catch {
            this.fail("voice: the voice service connection failed");
        }
    }

    message(data) {
        let parsed;
        try {
            parsed = JSON.parse(data);
        } catch {
            return;
        }
        const piece = pieceFromMessage(parsed);
        if (piece?.error) {
            this.fail(piece.error);
            return;
        }
        if (piece) this.piece(piece);
        if (parsed && parsed.isFinal === true) this.finish();
    }
}

// The view's direct stream: at most one held token, one armed connection and one early synthesis.
export class DirectStream {
    constructor({ invoke, origin, WebSocketImpl = globalThis.WebSocket, now = () => Date.now(), log = () => {} }) {
        this.invoke = invoke;
        this.origin = origin;
        this.WebSocketImpl = WebSocketImpl;
        this.now = now;
        this.log = log;
        this.token = null;
        this.fetching = null;
        this.armed = null;
        this.early = null;
        // The service said it issues no tokens: none is asked for until allowAgain().
        this.refused = false;
    }

    prefetchToken() {
        if (this.fetching || this.refused) return;
        if (this.token && this.now() - this.token.at < TOKEN_FRESH_MS) return;
        this.fetching = this.invoke("nelta_direct_token", {})
            .then((value) => {
                if (typeof value === "string" && value) this.token = { value, at: this.now() };
            })
            .catch((error) => {
                if (typeof error !== "string" || !error.startsWith(NO_TOKENS_PREFIX) || this.refused) return;
                this.refused = true;
                this.log(`direct voice: ${error} Not asked again until the account or the settings change.`);
            })
            .finally(() => {
                this.fetching = null;
            });
    }

    // The account or the settings changed: a service that refused tokens may issue them now.
    allowAgain() {
        this.refused = false;
    }

    // A token is used once: it is dropped whether fresh or not, and the next one is fetched.
    takeToken() {
        const held = this.token;
        this.token = null;
        const fresh = held && this.now() - held.at < TOKEN_FRESH_MS ? held.value : null;
        this.prefetchToken();
        return fresh;
    }

    open(voice, model, language, token) {
        const connection = { key: keyOf(voice, model, language), at: this.now(), socket: null, open: null };
        try {
            connection.socket = new this.WebSocketImpl(directUrl(this.origin, voice, model, language, token));
        } catch {
            connection.open = Promise.resolve(false);
            return connection;
        }
        const socket = connection.socket;
        connection.open = new Promise((resolve) => {
            socket.addEventListener("open", () => {
                try {
                    socket.send(JSON.stringify({ text: " " }));
                    resolve(true);
                } catch {
                    resolve(false);
                }
            });
            socket.addEventListener("error", () => resolve(false));
            socket.addEventListener("close", () => resolve(false));
        });
        return connection;
    }

    reusable(connection, key) {
        return (
            !!connection &&
            connection.key === key &&
            this.now() - connection.at < ARM_REUSE_MS &&
            isLive(connection.socket)
        );
    }

    arm(voice, model, language) {
        if (!eligible(voice, model, language)) return;
        if (this.reusable(this.armed, keyOf(voice, model, language))) return;
        const token = this.takeToken();
        if (!token) return;
        closeQuietly(this.armed?.socket);
        this.armed = this.open(voice, model, language, token);
    }

    start(text, voice, model, language) {
        const key = keyOf(voice, model, language);
        let connection;
        if (this.reusable(this.armed, key)) {
            connection = this.armed;
        } else {
            const token = this.takeToken();
            if (!token) return null;
            closeQuietly(this.armed?.socket);
            connection = this.open(voice, model, language, token);
        }
        this.armed = null;
        const synthesis = new DirectSynthesis(key, text, connection);
        // Ready for the next read: a fresh connection is armed right after this one is taken.
        setTimeout(() => this.arm(voice, model, language), 0);
        synthesis.run();
        return synthesis;
    }

    speculate(text, voice, model, language) {
        this.disarm();
        if (!String(text ?? "").trim() || !eligible(voice, model, language)) return;
        this.early = this.start(text, voice, model, language);
    }

    disarm() {
        this.early?.cancel();
        this.early = null;
    }

    // The synthesis for a read's first piece: the early one when it matches, else a new one, else
    // null. `early` tells which.
    startForRead(text, voice, model, language) {
        const early = this.early;
        this.early = null;
        if (early && early.key === keyOf(voice, model, language) && early.text === text && early.failed === null) {
            return { synthesis: early, early: true };
        }
        early?.cancel();
        if (!eligible(voice, model, language)) return null;
        const synthesis = this.start(text, voice, model, language);
        return synthesis ? { synthesis, early: false } : null;
    }
}
