// The bar's reading session: the state machine of a read. It owns the phase (idle, loading,
// playing, paused, empty, error), the text and its words, the word being spoken, the speed, the
// read record for the statistics, the error card, the hide timer and the settings reads use, and
// it answers the program's events. It draws nothing: its view reads `state` and is told when to
// draw (render), when the spoken word moves (wordChanged) and when a new read begins (readStarted).

import { audioIdle, audioInUse, wakeAudio } from "./audio.js";
import { emit, invoke } from "./bridge.js";
import { errorCard, readErrorCard, readEvent, readLabel, stepRate } from "./bar-card.js";
import { sentenceIndexes, wordAt, wordTokens } from "./bar-words.js";
import { readContext } from "./context.js";
import { loadSettingsDefaults, settingsDefaults, withDefaults } from "./defaults.js";
import { directStream, speak } from "./speech.js";
import { firstPieceForSpeculation } from "./text.js";

export const HIDE_AFTER_END_MS = 700;
export const HIDE_AFTER_ERROR_MS = 6000;
export const HIDE_AFTER_EMPTY_MS = 4500;
export const HIDE_AFTER_EMPTY_PERMISSION_MS = 12000;
export const HIDE_AFTER_READ_ERROR_MS = 5000;
export const HIDE_REARM_MS = 1500;
export const SAVE_RATE_AFTER_MS = 600;

const clampRate = (rate) => Math.min(3, Math.max(0.5, Math.round((Number(rate) || 1) * 10) / 10));

// Commands whose failures are of no interest to the user.
export const quiet = (command, args) => invoke(command, args).catch(() => null);
const announce = (event) => Promise.resolve(emit(event, null)).catch(() => {});

export function hideBar() {
    return quiet("hide_bar");
}

// view: {render(), wordChanged(previous, next), readStarted()}.
export function createReadSession(view) {
    const state = {
        settings: withDefaults(null),
        phase: "idle",
        text: "",
        translated: false,
        label: "",
        word: -1,
        card: null,
        rate: 1,
        runs: null,
        hovered: false,
        record: null,
        player: null,
        format: null,
        lastLanguage: "en",
        lastRead: null,
        engine: null,
        empty: null,
        tokens: [],
        sentences: [],
        read: 0,
    };

    let direct = null;
    let translator = null;
    let warmedFor = "";
    let hideTimer = 0;
    let saveTimer = 0;

    const modelId = () => state.settings.elevenModelId || settingsDefaults().elevenModelId;

    function reportPlaying(playing) {
        quiet("set_playing", { playing });
        audioInUse(playing);
        if (!playing) announce("nelta:read-ended");
    }

    function cancelHide() {
        clearTimeout(hideTimer);
        hideTimer = 0;
    }

    // Hides the bar after `delay`, but not from under the pointer: then it tries again a little later.
    function armHide(delay) {
        cancelHide();
        const fire = () => {
            if (state.hovered) hideTimer = setTimeout(fire, HIDE_REARM_MS);
            else {
                hideTimer = 0;
                hideBar();
            }
        };
        hideTimer = setTimeout(fire, delay);
    }

    function setWord(index) {
        const previous = state.word;
        state.word = index;
        if (previous !== index) view.wordChanged(previous, index);
    }

    // ---- the read record ----

    function recordRead(completed) {
        const record = state.record;
        if (!record || record.recorded) return;
        record.recorded = true;
        const event = readEvent(
            record,
            { text: state.text, words: state.tokens.length, word: state.word },
            { completed, rate: state.rate, now: Date.now() },
        );
        if (event) quiet("stats_record", { event });
    }

    // ---- reads ----

    function stopPlayer() {
        const player = state.player;
        state.player = null;
        state.read++;
        try {
            player?.stop();
        } catch {
            // a player that cannot stop has nothing left to say either
        }
    }

    function setText(text, translated) {
        state.text = text;
        state.translated = translated;
        state.tokens = wordTokens(text);
        state.sentences = sentenceIndexes(text, state.tokens);
    }

    // Starts reading `raw`. options: {engine (an override for this read only), untranslated (this
    // read only), startAt}.
    function startRead(raw, source, options = {}) {
        recordRead(false);
        stopPlayer();
        cancelHide();

        const settings = options.untranslated ? { ...state.settings, translateTo: "" } : state.settings;
        const context = readContext(raw, settings, options.engine ?? null);
        state.runs = state.format && state.format.text === raw ? state.format.runs : null;
        state.label = readLabel(source, context);
        state.lastRead = { raw, source };
        state.engine = context.engine;
        if (context.spoken) state.lastLanguage = context.spoken;

        setText(context.prepared, false);
        state.word = -1;
        state.card = null;
        state.empty = null;
        state.phase = "loading";
        announce("nelta:read-started");
        reportPlaying(true);

        state.record = { startedAt: Date.now(), engine: context.engine, label: state.label, recorded: false };

        const read = state.read;
        const current = () => read === state.read;
        const callbacks = {
            onText(text) {
                if (!current()) return;
                // The stream's end hands over the translation it already showed: the lit word stays.
                if (state.translated && state.text === String(text ?? "")) return;
                setText(String(text ?? ""), true);
                state.word = -1;
                view.render();
            },
            onWord(cs) {
                if (!current()) return;
                const index = wordAt(state.tokens, cs);
                if (state.phase === "loading") state.phase = "playing";
                setWord(index);
                view.render();
            },
            onStart() {
                if (!current()) return;
                state.phase = "playing";
                view.render();
            },
            onLoading(busy) {
                if (!current() || !busy) return;
                if (state.phase === "playing") {
                    state.phase = "loading";
                    view.render();
                }
            },
            onEnd() {
                if (!current()) return;
                recordRead(true);
                state.phase = "idle";
                setWord(-1);
                reportPlaying(false);
                view.render();
                if (state.settings.autoHide) armHide(HIDE_AFTER_END_MS);
            },
            onError(message) {
                if (!current()) return;
                const card = errorCard(message);
                state.card = card;
                quiet("report_error", { kind: `tts:${context.engine}:${card.kind}`, message: String(message ?? ""), stack: "" });
                state.phase = "error";
                reportPlaying(false);
                view.render();
                if (state.settings.autoHide) armHide(HIDE_AFTER_ERROR_MS);
            },
        };
        const playerOptions = {
            rate: state.rate,
            voice: context.voice,
            modelId: state.settings.elevenModelId,
            languageCode: context.spoken || null,
            translateTo: context.target ? context.target.code : null,
            translateEngine: state.settings.translateEngine,
            sourceLang: context.detected || null,
            startAt: options.startAt ?? null,
        };
        // The request leaves first; the words are laid out while the voice is on its way.
        try {
            state.player = speak(context.engine, context.prepared, playerOptions, callbacks, { translator });
        } catch (error) {
            callbacks.onError(typeof error === "string" ? error : error?.message ?? String(error));
        }
        if (state.phase === "loading") view.render();
        view.readStarted();
    }

    // ---- controls ----

    function toggle() {
        if (state.phase === "playing" || state.phase === "loading") {
            state.player?.pause();
            state.phase = "paused";
            view.render();
        } else if (state.phase === "paused") {
            state.player?.resume();
            state.phase = "playing";
            view.render();
        } else if (state.lastRead) {
            startRead(state.lastRead.raw, state.lastRead.source);
        }
    }

    function stop({ autoHide = true } = {}) {
        recordRead(false);
        stopPlayer();
        state.phase = "idle";
        setWord(-1);
        reportPlaying(false);
        view.render();
        if (autoHide && state.settings.autoHide) armHide(HIDE_AFTER_END_MS);
    }

    function close() {
        cancelHide();
        stop({ autoHide: false });
        hideBar();
    }

    function changeRate(direction) {
        const rate = stepRate(state.rate, direction);
        state.rate = rate;
        state.player?.setRate(rate);
        view.render();
        clearTimeout(saveTimer);
        saveTimer = setTimeout(() => {
            saveTimer = 0;
            state.settings = { ...state.settings, rate };
            quiet("save_settings", { settings: state.settings });
        }, SAVE_RATE_AFTER_MS);
    }

    // Moves the read to word `index`: the player seeks when it can, else the read starts again there.
    function seek(index) {
        const token = Number.isInteger(index) ? state.tokens[index] : undefined;
        if (!token) return;
        cancelHide();
        let sought = false;
        try {
            sought = state.player ? state.player.seek(token.cs) === true : false;
        } catch {
            sought = false;
        }
        if (!sought) {
            // A translation cannot be restarted from a place in it: only its source text can be read.
            if (state.translated || !state.lastRead) return;
            startRead(state.lastRead.raw, state.lastRead.source, { engine: state.engine, startAt: token.cs });
        }
        setWord(index);
        state.card = null;
        if (state.phase !== "playing") state.phase = "loading";
        reportPlaying(true);
        view.render();
    }

    function cardAction(action) {
        const last = state.lastRead;
        switch (action) {
            case "upgrade":
            case "signin":
                quiet("open_hub", { tab: "settings" });
                break;
            case "settings":
                quiet("open_settings");
                break;
            case "system-voice":
                if (last) startRead(last.raw, last.source, { engine: "webspeech" });
                break;
            case "untranslated":
                if (last) startRead(last.raw, last.source, { untranslated: true });
                break;
            case "retry":
                if (last) startRead(last.raw, last.source);
                break;
            default:
                break;
        }
    }

    // ---- events from the program ----

    function onRead(payload) {
        if (payload && typeof payload.text === "string") startRead(payload.text, payload.source ?? null);
    }

    function onEmpty(payload) {
        recordRead(false);
        stopPlayer();
        cancelHide();
        state.empty = payload && typeof payload === "object" ? payload : null;
        state.phase = "empty";
        state.card = null;
        setWord(-1);
        reportPlaying(false);
        view.render();
        armHide(state.empty?.needsPermission ? HIDE_AFTER_EMPTY_PERMISSION_MS : HIDE_AFTER_EMPTY_MS);
    }

    function onReadError(message) {
        recordRead(false);
        stopPlayer();
        cancelHide();
        state.card = readErrorCard(typeof message === "string" ? message : "");
        state.phase = "error";
        setWord(-1);
        reportPlaying(false);
        view.render();
        armHide(HIDE_AFTER_READ_ERROR_MS);
    }

    function onFormat(payload) {
        if (!payload || typeof payload.text !== "string" || !Array.isArray(payload.runs)) return;
        state.format = { text: payload.text, runs: payload.runs };
        // Formatting usually arrives just after its read has started.
        if (state.lastRead && state.lastRead.raw === payload.text && state.record) {
            state.runs = payload.runs;
            view.render();
        }
    }

    // Another account (or none) may be served differently; the meter's updates of the same
    // account change nothing here.
    let account;
    function onAuth(status) {
        const now = status?.signedIn ? String(status.email ?? "") : null;
        if (account !== undefined && now !== account) direct?.allowAgain();
        account = now;
    }

    function onSettings(settings) {
        if (!settings || typeof settings !== "object") return;
        state.settings = withDefaults(settings);
        direct?.allowAgain();
        // A speed change of our own that is still to be saved wins over the record it will replace.
        if (!saveTimer) {
            const rate = clampRate(state.settings.rate);
            if (rate !== state.rate) {
                state.rate = rate;
                state.player?.setRate(rate);
            }
        }
        warmTranslator();
        view.render();
    }

    function onArm() {
        // A read is likely: the audio output wakes while the chord is held.
        wakeAudio();
        // Only the Nelta voices start over the direct stream, and never for a translation.
        if (state.settings.provider !== "nelta" || state.settings.translateTo) return;
        direct?.arm(state.settings.elevenVoiceId, modelId(), state.lastLanguage);
    }

    function onDisarm() {
        direct?.disarm();
        audioIdle();
    }

    function onSpeculate(text) {
        if (typeof text !== "string" || !direct) return;
        const context = readContext(text, state.settings);
        if (context.engine !== "nelta" || context.target) return;
        direct.speculate(firstPieceForSpeculation(context.prepared, context.spoken), context.voice, modelId(), context.spoken);
    }

    // Loads the offline models and engine before the first translated read needs them.
    function warmTranslator() {
        const { translateEngine, translateTo } = state.settings;
        if (translateEngine !== "offline" || !translateTo || !translator) return;
        if (warmedFor === translateTo) return;
        warmedFor = translateTo;
        Promise.resolve()
            .then(() => translator.warmUp(translateTo))
            .catch(() => {});
    }

    function useTranslator(instance) {
        translator = instance ?? null;
        warmedFor = "";
        warmTranslator();
    }

    // The settings and the core's defaults under them, then the direct stream; reads wait for this.
    async function load() {
        const [loaded] = await Promise.all([invoke("get_settings").catch(() => null), loadSettingsDefaults(invoke)]);
        state.settings = withDefaults(loaded);
        state.rate = clampRate(state.settings.rate);
        direct = await directStream().catch(() => null);
        if (state.settings.provider === "nelta") direct?.prefetchToken();
        warmTranslator();
        view.render();
    }

    return {
        state,
        load,
        toggle,
        stop,
        close,
        changeRate,
        seek,
        cardAction,
        useTranslator,
        setHovered: (hovered) => (state.hovered = hovered),
        on: {
            read: onRead,
            speculate: onSpeculate,
            arm: onArm,
            disarm: onDisarm,
            format: onFormat,
            empty: onEmpty,
            settings: onSettings,
            readError: onReadError,
            auth: onAuth,
        },
    };
}
