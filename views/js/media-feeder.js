// The media-source feeder: lets an audio element play MP3 that is still arriving. Parts are
// appended to one MediaSource buffer in the order they came, one at a time (a source buffer takes
// the next part only after the previous one's "updateend"), and the stream is ended once the
// input has ended and every part is in.

export class MediaFeeder {
    // onError(error): a part could not be appended; nothing after it can play.
    constructor(onError) {
        this.source = new MediaSource();
        // The address to give the audio element; the owner revokes it.
        this.url = URL.createObjectURL(this.source);
        this.onError = onError;
        this.queue = [];
        this.buffer = null;
        this.inputEnded = false;
        this.source.addEventListener("sourceopen", () => {
            this.buffer = this.source.addSourceBuffer("audio/mpeg");
            this.buffer.addEventListener("updateend", () => this.pump());
            this.pump();
        });
    }

    append(bytes) {
        this.queue.push(bytes);
        this.pump();
    }

    // No more parts: the stream ends after those still queued.
    end() {
        this.inputEnded = true;
        this.pump();
    }

    pump() {
        const { buffer, source } = this;
        if (!buffer || buffer.updating || source.readyState !== "open") return;
        if (this.queue.length > 0) {
            try {
                buffer.appendBuffer(this.queue.shift());
            } catch (error) {
                this.onError(error);
            }
        } else if (this.inputEnded) {
            try {
                source.endOfStream();
            } catch {
                // already ended
            }
        }
    }
}
