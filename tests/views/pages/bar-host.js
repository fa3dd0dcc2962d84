// The program as the bar sees it, scripted for tests: settings and their defaults, speech from the
// generated MP3 fixtures (streamed in parts for the first piece, whole for later ones), a system
// voice that speaks on a timer, and switches to hold or fail the speech. Loaded before the views.
(() => {
    const defaults = {
        hotkey: "Ctrl+Alt",
        provider: "nelta",
        rate: 1,
        webVoice: "",
        elevenVoiceId: "EXAVITQu4vr4xnSDxMaL",
        elevenModelId: "eleven_flash_v2_5",
        autoHide: true,
        translateTo: "",
        translateEngine: "fast",
        matchVoice: true,
        skipEmoji: true,
    };
    const control = {
        settings: { ...defaults },
        // What get_settings {defaults: true} answers.
        defaults: { ...defaults },
        failWith: null,
        hold: false,
        // Holds a stream's end until releaseEnd() is called: a read cannot finish by itself, so a
        // test can stop it or look at it mid-read however slowly the machine runs.
        holdEnd: false,
        releaseEnd: () => {},
        delay: 0,
        gap: 60,
        translation: null,
        // What open_accessibility_settings fails with; null: it opens them.
        accessibilitySettingsError: null,
        // How nelta_direct_token fails.
        directTokenError: "offline",
        spoken: [],
        manifest: null,
        audio: {},
    };
    window.barHost = control;

    function xhr(url, type) {
        return new Promise((resolve, reject) => {
            const request = new XMLHttpRequest();
            request.open("GET", url);
            request.responseType = type;
            request.onload = () => (request.status === 200 ? resolve(request.response) : reject(new Error(`${url}: ${request.status}`)));
            request.onerror = () => reject(new Error(`${url}: unreachable`));
            request.send();
        });
    }

    async function fixtureFor(text) {
        control.manifest ??= await xhr("/fixtures/manifest.json", "json").catch(() => ({}));
        const entry = Object.values(control.manifest).find((e) => e.text === text);
        if (!entry) throw `no fixture for ${text}`;
        control.audio[entry.file] ??= new Uint8Array(await xhr(`/fixtures/${entry.file}`, "arraybuffer"));
        return { entry, bytes: control.audio[entry.file] };
    }

    // One recording cut into `count` pieces, by bytes and by characters.
    const cut = ({ entry, bytes }, count) => globalThis.fixturePieces.cutPieces(bytes, entry.alignment, count);

    const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
    const never = () => new Promise(() => {});

    // The text a piece is spoken as: the translation the service would make, if one is scripted.
    const spokenText = (args) => (args.translateTo && control.translation ? control.translation[args.text] : args.text);

    async function stream({ onPiece, ...args }) {
        if (control.hold) await never();
        if (control.failWith) throw control.failWith;
        if (control.delay) await sleep(control.delay);
        const text = spokenText(args);
        const pieces = cut(await fixtureFor(text), 3);
        for (const piece of pieces) {
            if (args.translateTo) piece.text = text;
            onPiece.send(piece);
            await sleep(control.gap);
        }
        if (control.holdEnd) await new Promise((resolve) => (control.releaseEnd = resolve));
        onPiece.send({ end: true });
        return null;
    }

    async function whole(args) {
        if (control.failWith) throw control.failWith;
        const text = spokenText(args);
        const [piece] = cut(await fixtureFor(text), 1);
        if (args.translateTo) piece.text = text;
        return piece;
    }

    // A system voice that says each word 40 ms apart.
    class Utterance {
        constructor(text) {
            this.text = text;
        }
    }
    const synth = {
        timers: [],
        getVoices: () => [{ name: "Test Voice", lang: "en-US", localService: true }],
        speak(utterance) {
            control.spoken.push(utterance.text);
            const words = [...utterance.text.matchAll(/\S+/g)];
            let t = 10;
            this.timers.push(setTimeout(() => utterance.onstart?.(), t));
            for (const m of words) {
                t += 40;
                this.timers.push(setTimeout(() => utterance.onboundary?.({ name: "word", charIndex: m.index, charLength: m[0].length }), t));
            }
            this.timers.push(setTimeout(() => utterance.onend?.(), t + 40));
        },
        cancel() {
            for (const timer of this.timers) clearTimeout(timer);
            this.timers = [];
        },
        pause() {},
        resume() {},
    };
    Object.defineProperty(window, "speechSynthesis", { value: synth, configurable: true });
    Object.defineProperty(window, "SpeechSynthesisUtterance", { value: Utterance, configurable: true });

    window.neltaTestSetup = (host) => {
        control.host = host;
        host.handle("get_settings", (args) => (args.defaults ? control.defaults : control.settings));
        host.handle("save_settings", () => null);
        let row = 0;
        host.handle("stats_record", () => ++row);
        for (const command of ["set_playing", "hide_bar", "resize_bar", "open_settings", "open_hub", "read_clipboard", "nelta_bill"]) {
            host.handle(command, () => null);
        }
        host.handle("open_accessibility_settings", () => {
            if (control.accessibilitySettingsError) throw control.accessibilitySettingsError;
            return null;
        });
        host.handle("nelta_direct_token", () => {
            throw control.directTokenError;
        });
        host.handle("nelta_tts_stream", stream);
        host.handle("nelta_tts", whole);
        host.handle("elevenlabs_tts", whole);
    };
})();
