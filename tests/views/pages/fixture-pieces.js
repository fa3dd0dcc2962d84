// Speech fixtures as the service sends them, for the scripted test pages: a recording as one
// piece, or cut into parts of a stream (audio split by bytes, timings by characters, as a
// service sending one recording in parts would). A plain script, so that it can be loaded
// before a page's own scripts as well as by a module page.
(() => {
    function toBase64(bytes) {
        let binary = "";
        for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
        return btoa(binary);
    }

    // `bytes` (the MP3) and its `alignment` cut into `count` pieces.
    function cutPieces(bytes, alignment, count) {
        const out = [];
        for (let k = 0; k < count; k++) {
            const from = Math.floor((k * bytes.length) / count);
            const to = Math.floor(((k + 1) * bytes.length) / count);
            const c0 = Math.floor((k * alignment.characters.length) / count);
            const c1 = Math.floor(((k + 1) * alignment.characters.length) / count);
            out.push({
                audio_base64: toBase64(bytes.subarray(from, to)),
                alignment: {
                    characters: alignment.characters.slice(c0, c1),
                    character_start_times_seconds: alignment.character_start_times_seconds.slice(c0, c1),
                    character_end_times_seconds: alignment.character_end_times_seconds.slice(c0, c1),
                },
            });
        }
        return out;
    }

    globalThis.fixturePieces = { cutPieces };
})();
