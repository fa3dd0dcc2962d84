// A loopback stand-in for the voice service's streaming socket. It records each connection's
// address and messages; `reply(connection, message)` answers each message the view sends.
import { WebSocketServer } from "ws";

export async function startVoiceSocket(reply) {
    const server = new WebSocketServer({ host: "127.0.0.1", port: 0 });
    const connections = [];
    server.on("connection", (socket, request) => {
        const connection = { url: new URL(request.url, "ws://127.0.0.1"), received: [], socket };
        connections.push(connection);
        socket.on("message", (data) => {
            const message = JSON.parse(String(data));
            connection.received.push(message);
            reply?.(connection, message);
        });
    });
    await new Promise((resolve) => server.once("listening", resolve));
    return {
        origin: `ws://127.0.0.1:${server.address().port}`,
        connections,
        setReply(fn) {
            reply = fn;
        },
        close: () =>
            new Promise((resolve) => {
                for (const client of server.clients) client.terminate();
                server.close(resolve);
            }),
    };
}

// Socket messages for one recording: audio and timings split into `count` messages, then the
// final one. Times in milliseconds with durations, as the service sends them.
export function streamMessages(audioBytes, alignment, count) {
    const out = [];
    const chars = alignment.characters;
    for (let k = 0; k < count; k++) {
        const from = Math.floor((k * audioBytes.length) / count);
        const to = Math.floor(((k + 1) * audioBytes.length) / count);
        const c0 = Math.floor((k * chars.length) / count);
        const c1 = Math.floor(((k + 1) * chars.length) / count);
        const starts = alignment.character_start_times_seconds.slice(c0, c1);
        const ends = alignment.character_end_times_seconds.slice(c0, c1);
        out.push({
            audio: Buffer.from(audioBytes.subarray(from, to)).toString("base64"),
            isFinal: null,
            alignment: {
                chars: chars.slice(c0, c1),
                charStartTimesMs: starts.map((s) => Math.round(s * 1000)),
                charDurationsMs: starts.map((s, i) => Math.round((ends[i] - s) * 1000)),
            },
        });
    }
    out.push({ audio: null, isFinal: true });
    return out;
}
