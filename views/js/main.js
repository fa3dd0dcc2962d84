// The page's entry: shared start-up, then the module of the chosen view.

import { invoke } from "./bridge.js";
import { startPage, viewName } from "./page.js";

const view = viewName(location.search);
startPage(view);

try {
    const module = await import(`./${view}.js`);
    await module.start?.();
} catch (error) {
    invoke("report_error", {
        kind: `js:${view}`,
        message: `view did not start: ${error?.message ?? error}`.slice(0, 500),
        stack: String(error?.stack ?? "").slice(0, 4000),
    }).catch(() => {});
}
