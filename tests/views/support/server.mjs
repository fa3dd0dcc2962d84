// A loopback HTTP server for browser tests: the views under /views/, the test pages under
// /test/, generated fixtures under /fixtures/.
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, "../../..");

const TYPES = {
    ".html": "text/html; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".mjs": "text/javascript; charset=utf-8",
    ".css": "text/css; charset=utf-8",
    ".json": "application/json",
    ".mp3": "audio/mpeg",
    ".wav": "audio/wav",
};

export async function startServer({ fixtures } = {}) {
    const roots = {
        "/views/": path.join(repoRoot, "views"),
        "/test/": path.join(repoRoot, "tests/views/pages"),
    };
    if (fixtures) roots["/fixtures/"] = fixtures;
    const server = http.createServer((request, response) => {
        const url = new URL(request.url, "http://127.0.0.1");
        const prefix = Object.keys(roots).find((p) => url.pathname.startsWith(p));
        const root = prefix && roots[prefix];
        const file = root && path.resolve(root, decodeURIComponent(url.pathname.slice(prefix.length)));
        if (!file || !file.startsWith(root + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
            response.writeHead(404, { "content-type": "text/plain" });
            response.end("not found");
            return;
        }
        response.writeHead(200, {
            "content-type": TYPES[path.extname(file)] ?? "application/octet-stream",
            "cache-control": "no-store",
        });
        fs.createReadStream(file).pipe(response);
    });
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    return {
        origin: `http://127.0.0.1:${server.address().port}`,
        close: () => new Promise((resolve) => server.close(resolve)),
    };
}
