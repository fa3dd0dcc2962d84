// Put in front of the translation engine's worker script when it is copied into the views.
// The program serves its pages from its own URL scheme, and the web engine's fetch() refuses
// that scheme (in workers too), while XHR reads it. The engine's worker asks fetch() for one
// file only, its WebAssembly module next to it, and compiles the answer with
// WebAssembly.instantiateStreaming, which wants a Response typed "application/wasm". So fetch
// here reads through XHR and answers such a Response, whatever type the server gave the file.
(() => {
    const typeOf = (url) => (String(url).split(/[?#]/)[0].endsWith(".wasm") ? "application/wasm" : "application/octet-stream");
    self.fetch = (url) =>
        new Promise((resolve, reject) => {
            const request = new XMLHttpRequest();
            request.open("GET", String(url));
            request.responseType = "arraybuffer";
            request.onload = () => {
                if (request.status === 200) {
                    resolve(new Response(request.response, { status: 200, headers: { "Content-Type": typeOf(url) } }));
                } else {
                    reject(new Error(`could not load ${url} (status ${request.status})`));
                }
            };
            request.onerror = () => reject(new Error(`could not load ${url}`));
            request.send();
        });
})();
