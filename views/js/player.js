// The piece player: speaks a prepared text piece by piece through one audio element, fetching
// pieces ahead, and reports which word is sounding.

import { base64ToBytes, canStreamMpeg, contextState, GainStage, joinBytes, measureGain } from "./audio.js";
import { settingsDefaults } from "./defaults.js";
import { MediaFeeder } from "./media-feeder.js";
import { countWords, planPieces, spokenSubstitutions, substitutionsApply } from "./text.js";
import { advanceWord, appendAlignment, latencyOffset, timedWords, wordAtOffset } from "./timing.js";

const CONTEXT_CHARS = 350;
const NO_AUDIO = "voice: The voice service sent no audio.";
const MODEL_MISSING = "model-missing:";

const COMMANDS = { nelta: "nelta_tts", elevenlabs: "elevenlabs_tts" };

function errorText(error) {
    if (typeof error === "string") return error;
    if (error && typeof error.message === "string") return error.message;
    return String(error);
}

function deferred() {
    let resolve;
    let reject;
    const promise = new Promise((ok, no) => {
        resolve = ok;
        reject = no;
    });
    return { promise, resolve, reject };
}

const noop = () => {};

// deps: {invoke, Channel, log(message), direct (a DirectStream or null), translator (or null),
//        streaming (override of the media-source check)}.
export class PiecePlayer {
    constructor(text, options, callbacks, deps) {
        this.text = text;
        this.options = options;
        this.engine = options.engine ?? "nelta";
        this.command = COMMANDS[this.engine] ?? COMMANDS.nelta;
        this.cb = {
            onText: noop,
            onWord: noop,
            onStart: noop,
            onLoading: noop,
            onEnd: noop,
            onError: noop,
            ...callbacks,
        };
        this.deps = deps;
        this.log = (message) => deps.log?.(message);
        this.translating = !!options.translateTo;
        this.substitute = substitutionsApply(options.languageCode, this.translating);
        this.streaming = deps.streaming ?? canStreamMpeg();
        this.pieces = planPieces(text, this.translating);
        this.rate = options.rate ?? 1;

        this.audio = new Audio();
        this.audio.preservesPitch = true;
        this.audio.playbackRate = this.rate;
        this.gainStage = new GainStage(this.audio);
        this.cache = new Map();
        this.urls = new Set();
        this.current = null;
        this.index = -1;
        this.loadedIndex = -1;
        this.wordIndex = -1;
        this.generation = 0;
        this.stopped = false;
        this.paused = false;
        this.whenResumed = null;
        this.started = false;
        this.failed = false;
        this.frame = 0;
        this.synthesis = null;
        this.startedAt = performance.now();
        this.firstAudioArranged = false;

        // Translation so far: each piece's translated text and its offset in the joined text.
        this.translations = [];
        this.translationDone = this.pieces.map(() => deferred());
        for (const entry of this.translationDone) entry.promise.catch(noop);

        this.audio.addEventListener("ended", () => {
            if (!this.stopped && this.loadedIndex === this.index) this.play(this.index + 1);
        });
    }

    startPiece() {
        const startAt = this.options.startAt;
        if (startAt === null || startAt === undefined || this.translating) return 0;
        let found = 0;
        this.pieces.forEach((piece, i) => {
            if (piece.offset <= startAt) found = i;
        });
        return found;
    }

    begin() {
        const start = this.startPiece();
        const startAt = this.options.startAt;
        this.startIndex = start;
        this.play(start, this.translating || startAt === null || startAt === undefined ? null : startAt);
        if (start + 1 < this.pieces.length) this.prepare(start + 1);
    }

    // ---- preparation ----

    prepare(i) {
        if (!this.cache.has(i)) {
            const promise = this.prepareNow(i);
            promise.catch(noop);
            this.cache.set(i, promise);
        }
        return this.cache.get(i);
    }

    spokenPiece(i) {
        const piece = this.pieces[i];
        if (!piece) return null;
        if (!this.substitute) return { text: piece.text, map: null };
        const spoken = spokenSubstitutions(piece.text);
        return { text: spoken.text, map: spoken.map };
    }

    async prepareNow(i) {
        let local = null;
        if (this.translating && this.options.translateEngine === "offline") {
            local = await this.translateLocally(i);
        }
        const serviceTranslates = this.translating && local === null;
        const stream = this.engine === "nelta" && i === this.startIndex && this.streaming;
        return stream ? this.prepareStreamed(i, local, serviceTranslates) : this.prepareWhole(i, local, serviceTranslates);
    }

    // The piece translated by the in-view translator, or null when the service is to translate it:
    // without a translator, or while a needed model is not on this computer yet (its download
    // starts in the background, and a later read uses it). Any other failure fails the piece.
    // The pieces' translations run one after another: the translator lets a new request take the
    // place of one still waiting, so two pieces asked at once would cost the read its first.
    translateLocally(i) {
        const run = (this.localTranslations ?? Promise.resolve()).then(() => this.translateNow(i));
        this.localTranslations = run.catch(noop);
        return run;
    }

    async translateNow(i) {
        const translator = this.deps.translator;
        if (!translator) return null;
        if (this.stopped) throw "stopped";
        const from = this.options.sourceLang || "en";
        try {
            return await translator.translate(this.pieces[i].text, this.options.translateTo, from);
        } catch (error) {
            const message = errorText(error);
            if (!message.startsWith(MODEL_MISSING)) {
                this.translationDone[i].reject(message);
                throw message;
            }
            translator.downloadInBackground(message.slice(MODEL_MISSING.length));
            return null;
        }
    }

    modelId() {
        return this.options.modelId || settingsDefaults().elevenModelId;
    }

    requestArgs(i, text, serviceTranslates) {
        const translateEngine = this.options.translateEngine;
        return {
            text,
            voiceId: this.options.voice || "",
            modelId: this.modelId(),
            languageCode: this.options.languageCode || null,
            first: i === 0,
            prevText: null,
            nextText: null,
            translateTo: serviceTranslates ? this.options.translateTo : null,
            engine: serviceTranslates ? (translateEngine === "offline" ? "fast" : translateEngine || null) : null,
        };
    }

    // Where the timings of piece i land in the shown text: the piece's offset, or when
    // translating, the offset of its translation in the translated text so far.
    async translationOffset(i) {
        if (i === 0) return 0;
        const previous = await this.translationDone[i - 1].promise;
        const gap = this.text.slice(this.pieces[i - 1].offset + this.pieces[i - 1].text.length, this.pieces[i].offset);
        this.separators ??= [];
        this.separators[i] = /\s/.test(gap) ? gap : " ";
        return previous.offset + previous.text.length + this.separators[i].length;
    }

    recordTranslation(i, offset, text) {
        this.translations[i] = { offset, text };
        let joined = "";
        for (let j = 0; j < this.translations.length && this.translations[j]; j++) {
            if (j > 0) joined += this.separators?.[j] ?? " ";
            joined += this.translations[j].text;
        }
        this.translatedText = joined;
        if (!this.stopped) this.cb.onText(joined);
    }

    async prepareWhole(i, local, serviceTranslates) {
        const spoken = this.spokenPiece(i);
        const text = local ?? spoken.text;
        const args = this.requestArgs(i, text, serviceTranslates);
        if (i > 0 && !this.translating) {
            args.prevText = this.spokenPiece(i - 1).text.slice(-CONTEXT_CHARS);
            const next = this.spokenPiece(i + 1);
            args.nextText = next ? next.text.slice(0, CONTEXT_CHARS) : null;
        }
        let answer;
        try {
            answer = await this.deps.invoke(this.command, args);
        } catch (error) {
            this.translationDone[i].reject(error);
            throw errorText(error);
        }
        if (!answer || typeof answer.audio_base64 !== "string" || !answer.audio_base64) {
            this.translationDone[i].reject(NO_AUDIO);
            throw NO_AUDIO;
        }
        if (local !== null) answer.text = local;
        let timingText = spoken.text;
        let offset = this.pieces[i].offset;
        let map = spoken.map;
        if (this.translating) {
            if (i + 1 < this.pieces.length) this.prepare(i + 1);
            timingText = typeof answer.text === "string" ? answer.text : "";
            map = null;
            offset = await this.translationOffset(i);
            this.recordTranslation(i, offset, timingText);
            this.translationDone[i].resolve({ offset, text: timingText });
        }
        const bytes = base64ToBytes(answer.audio_base64);
        const chunk = {
            url: this.track(URL.createObjectURL(new Blob([bytes], { type: "audio/mpeg" }))),
            words: timedWords(answer.alignment, timingText, { map, offset }),
            gain: 1,
            mode: "whole",
        };
        this.measure(chunk, bytes);
        return chunk;
    }

    measure(chunk, bytes) {
        measureGain(bytes).then((gain) => {
            chunk.gain = gain;
            if (this.current === chunk && !this.stopped) this.gainStage.apply(gain);
        });
    }

    track(url) {
        this.urls.add(url);
        return url;
    }

    // The start piece, played from its first audio while the rest still arrives.
    prepareStreamed(i, local, serviceTranslates) {
        const spoken = this.spokenPiece(i);
        const text = local ?? spoken.text;
        const ready = deferred();
        const feeder = new MediaFeeder((error) => fail(`voice: ${errorText(error)}`));
        const chunk = { url: this.track(feeder.url), words: [], gain: 1, mode: "streamed" };
        const streamUrl = chunk.url;
        const parts = [];
        let settled = false;
        let alignment = null;
        let timingText = serviceTranslates ? "" : text;
        const map = this.translating ? null : spoken.map;
        const offset = this.translating ? 0 : this.pieces[i].offset;
        if (this.translating && !serviceTranslates) this.recordTranslation(i, 0, text);

        const onPiece = (piece) => {
            if (settled || this.stopped) return;
            if (serviceTranslates && typeof piece.text === "string" && piece.text) {
                timingText = piece.text;
                this.recordTranslation(i, 0, timingText);
            }
            if (piece.alignment) alignment = appendAlignment(alignment, piece.alignment);
            if (alignment) chunk.words = timedWords(alignment, timingText, { map, offset });
            if (typeof piece.audio_base64 === "string" && piece.audio_base64) {
                const bytes = base64ToBytes(piece.audio_base64);
                parts.push(bytes);
                feeder.append(bytes);
                ready.resolve(chunk);
            }
        };
        const fail = (message) => {
            if (settled) return;
            settled = true;
            this.translationDone[i].reject(message);
            if (parts.length === 0) {
                ready.reject(message);
            } else {
                // Audio is already playing: nothing can stand in for the rest of it.
                this.abort(message);
            }
        };
        const finish = () => {
            if (settled) return;
            settled = true;
            feeder.end();
            if (parts.length === 0) {
                this.log(`voice sent no audio (${chunk.mode}, ${text.length} chars)`);
                this.translationDone[i].reject(NO_AUDIO);
                ready.reject(NO_AUDIO);
                return;
            }
            if (this.translating) {
                this.recordTranslation(i, 0, timingText);
                this.translationDone[i].resolve({ offset: 0, text: timingText });
            }
            const joined = joinBytes(parts);
            chunk.url = this.track(URL.createObjectURL(new Blob([joined], { type: "audio/mpeg" })));
            if (!(this.loadedIndex === i && this.audio.src === streamUrl)) {
                URL.revokeObjectURL(streamUrl);
                this.urls.delete(streamUrl);
            }
            this.measure(chunk, joined);
        };

        const serverStream = (mode) => {
            chunk.mode = mode;
            const channel = new this.deps.Channel((message) => {
                if (message && message.end === true) finish();
                else if (message && typeof message === "object") onPiece(message);
            });
            const args = { ...this.requestArgs(i, text, serviceTranslates), onPiece: channel };
            this.deps.invoke("nelta_tts_stream", args).then(
                () => finish(),
                (error) => fail(errorText(error)),
            );
        };

        const direct = !serviceTranslates && this.deps.direct;
        const taken = direct
            ? direct.startForRead(text, this.options.voice, this.modelId(), this.options.languageCode || "")
            : null;
        if (!taken) {
            serverStream("streamed");
        } else {
            chunk.mode = taken.early ? "direct, started early" : "direct";
            this.synthesis = taken.synthesis;
            let gotAudio = false;
            taken.synthesis.subscribe(
                (piece) => {
                    if (piece.audio_base64) gotAudio = true;
                    onPiece(piece);
                },
                () => {
                    if (this.stopped) return;
                    if (!gotAudio) {
                        this.log("direct voice sent no audio, using the server");
                        serverStream("streamed after direct sent no audio");
                        return;
                    }
                    finish();
                    this.deps.invoke("nelta_bill", { words: countWords(this.pieces[i].text) }).catch(noop);
                },
                (reason) => {
                    if (this.stopped) return;
                    if (gotAudio) {
                        fail(reason);
                        return;
                    }
                    this.log(`direct voice failed, using the server: ${reason}`);
                    serverStream("streamed after direct failed");
                },
            );
        }
        return ready.promise;
    }

    // ---- playing ----

    async play(i, startAt = null) {
        const generation = ++this.generation;
        if (this.stopped) return;
        if (i >= this.pieces.length) {
            cancelAnimationFrame(this.frame);
            this.cb.onEnd();
            return;
        }
        this.cb.onLoading(true);
        let chunk;
        try {
            chunk = await this.prepare(i);
        } catch (error) {
            if (generation === this.generation && !this.stopped) this.report(errorText(error));
            return;
        }
        if (this.stopped || generation !== this.generation) return;
        // Paused while the piece was on its way: it starts only when the user resumes.
        if (this.paused) {
            await new Promise((resolve) => (this.whenResumed = resolve));
            if (this.stopped || generation !== this.generation) return;
        }
        this.cb.onLoading(false);
        this.current = chunk;
        this.index = i;
        this.wordIndex = -1;
        if (this.loadedIndex !== i) {
            this.audio.src = chunk.url;
            this.loadedIndex = i;
        }
        let seekFrom = null;
        if ((startAt === null || startAt === undefined) && i === this.startIndex && !this.firstAudioArranged) {
            // The read's first audio starts where its first word is heard: what lies before it
            // is only the codec's delay, silence the listener would wait through.
            const lead = chunk.words[0]?.start ?? 0;
            if (lead > 0) this.playFrom(lead);
        } else if (startAt !== null && startAt !== undefined) {
            const w = Math.max(0, wordAtOffset(chunk.words, startAt));
            const word = chunk.words[w];
            const t = word ? word.start : 0;
            this.playFrom(t);
            if (word) {
                this.wordIndex = w;
                this.cb.onWord(word.cs, word.ce);
            }
            seekFrom = t;
            this.log(`seek: char ${startAt} -> chunk ${i}, word ${w} at ${t.toFixed(2)}s`);
        }
        this.audio.playbackRate = this.rate;
        this.audio.preservesPitch = true;
        await this.gainStage.beforePlay();
        if (this.stopped || generation !== this.generation) return;
        this.gainStage.apply(chunk.gain);
        if (!this.firstAudioArranged) {
            this.firstAudioArranged = true;
            this.audio.addEventListener(
                "playing",
                () => this.log(`timing: first audio ${Math.round(performance.now() - this.startedAt)}ms (${chunk.mode})`),
                { once: true },
            );
        }
        try {
            await this.audio.play();
        } catch (error) {
            if (this.stopped || generation !== this.generation) return;
            const reason = errorText(error);
            this.log(`play() rejected: ${reason}`);
            this.report(`Playback blocked: ${reason}`);
            return;
        }
        if (this.stopped || generation !== this.generation) return;
        if (seekFrom !== null) {
            setTimeout(() => {
                const t1 = this.audio.currentTime;
                const state = t1 !== seekFrom ? "advancing" : "STALLED";
                this.log(`seek: chunk ${i} ${state} from ${seekFrom.toFixed(2)}s to ${t1.toFixed(2)}s`);
            }, 600);
        }
        if (!this.started) {
            this.started = true;
            this.cb.onStart();
            const t0 = this.audio.currentTime;
            setTimeout(() => this.logHealth(t0), 600);
        }
        for (const next of [i + 1, i + 2]) if (next < this.pieces.length) this.prepare(next);
        this.startLoop();
    }

    // Sets where the loaded piece plays from, once the element knows its media.
    playFrom(seconds) {
        if (this.audio.readyState >= 1) this.audio.currentTime = seconds;
        else this.audio.addEventListener("loadedmetadata", () => (this.audio.currentTime = seconds), { once: true });
    }

    logHealth(t0) {
        const a = this.audio;
        const state = a.currentTime !== t0 ? "advancing" : "STALLED";
        this.log(
            `playback ${state} t=${a.currentTime.toFixed(2)} routed=${this.gainStage.routed} ctx=${contextState()} ` +
                `vol=${a.volume} muted=${a.muted} readyState=${a.readyState} paused=${a.paused} ` +
                `err=${a.error?.code ?? 0} sink=${a.sinkId || "default"}`,
        );
    }

    startLoop() {
        cancelAnimationFrame(this.frame);
        const tick = () => {
            if (this.stopped) return;
            const words = this.current?.words ?? [];
            const latency = this.gainStage.latency();
            const position =
                this.audio.currentTime - latencyOffset(this.gainStage.routed, latency.base, latency.output, this.audio.playbackRate);
            const next = advanceWord(words, this.wordIndex, position);
            if (next !== this.wordIndex && next >= 0) {
                this.wordIndex = next;
                this.cb.onWord(words[next].cs, words[next].ce);
            }
            this.frame = requestAnimationFrame(tick);
        };
        this.frame = requestAnimationFrame(tick);
    }

    report(message) {
        if (this.failed || this.stopped) return;
        this.failed = true;
        this.cb.onError(message);
    }

    // A failure after audio began: the read cannot go on.
    abort(message) {
        if (this.stopped) return;
        this.report(message);
        this.halt();
    }

    // ---- controls ----

    pause() {
        this.paused = true;
        this.audio.pause();
    }

    resume() {
        if (this.stopped) return;
        this.paused = false;
        if (this.release()) return;
        this.gainStage.beforePlay().then(() => {
            if (!this.stopped && !this.paused) this.audio.play().catch(noop);
        });
    }

    // Lets a piece that arrived during a pause go on; false when none was waiting.
    release() {
        const waiting = this.whenResumed;
        this.whenResumed = null;
        waiting?.();
        return !!waiting;
    }

    setRate(rate) {
        this.rate = rate;
        this.audio.preservesPitch = true;
        this.audio.playbackRate = rate;
    }

    seek(position) {
        if (this.stopped) return false;
        let found = -1;
        if (this.translating) {
            this.translations.forEach((entry, i) => {
                if (entry && entry.offset <= position) found = i;
            });
        } else {
            this.pieces.forEach((piece, i) => {
                if (piece.offset <= position) found = i;
            });
        }
        if (found < 0) return false;
        this.failed = false;
        this.paused = false;
        if (found !== this.index) {
            // The piece being left falls silent at once: none of its words may light while the
            // sought one is on its way.
            cancelAnimationFrame(this.frame);
            this.audio.pause();
        }
        this.play(found, position);
        this.release();
        return true;
    }

    halt() {
        this.stopped = true;
        this.generation++;
        this.release();
        cancelAnimationFrame(this.frame);
        this.synthesis?.cancel();
        this.audio.pause();
        this.audio.removeAttribute("src");
        this.audio.load();
        this.gainStage.release();
        for (const url of this.urls) URL.revokeObjectURL(url);
        this.urls.clear();
    }

    stop() {
        if (this.stopped) return;
        this.halt();
    }
}

// Starts a read with the piece player and returns its controls.
export function speakPieces(text, options, callbacks, deps) {
    const player = new PiecePlayer(text, options, callbacks, deps);
    player.begin();
    return {
        pause: () => player.pause(),
        resume: () => player.resume(),
        stop: () => player.stop(),
        setRate: (rate) => player.setRate(rate),
        seek: (position) => player.seek(position),
        player,
    };
}
