// The snip overlay: a dimmed layer over every monitor on which the user drags a rectangle around
// text; the program captures that part of the screen and reads what it recognises. Escape cancels.

import { invoke } from "./bridge.js";

export const MIN_SIZE = 8;
export const HINT = "Drag over any text on screen to read it. Esc to cancel.";
export const BUSY_LABEL = "Reading the text…";

// The rectangle spanned by the press point and the pointer, whichever way the drag goes.
export function dragRect(start, x, y) {
    return {
        x: Math.min(start.x, x),
        y: Math.min(start.y, y),
        w: Math.abs(x - start.x),
        h: Math.abs(y - start.y),
    };
}

function element(className, text) {
    const node = document.createElement("div");
    node.className = className;
    if (text) node.textContent = text;
    return node;
}

export function start(root = document.getElementById("view")) {
    const layer = element("snip");
    const hint = element("snip-hint", HINT);
    const box = element("snip-rect");
    const label = element("snip-busy", BUSY_LABEL);
    root.replaceChildren(layer);

    let origin = null;
    let rect = null;
    let busy = false;
    // Read by the mouse handler at once, so a press during a capture is ignored before any render.
    let guard = false;

    function render() {
        if (rect) {
            Object.assign(box.style, {
                left: `${rect.x}px`,
                top: `${rect.y}px`,
                width: `${rect.w}px`,
                height: `${rect.h}px`,
            });
            if (busy) box.replaceChildren(label);
            else box.replaceChildren();
            layer.replaceChildren(box);
        } else {
            layer.replaceChildren(hint);
        }
    }

    document.addEventListener("keydown", (event) => {
        if (event.key === "Escape") invoke("snip_cancel").catch(() => {});
    });

    layer.addEventListener("mousedown", (event) => {
        if (guard || event.button !== 0) return;
        origin = { x: event.clientX, y: event.clientY };
        rect = { x: event.clientX, y: event.clientY, w: 0, h: 0 };
        render();
    });

    window.addEventListener("mousemove", (event) => {
        if (!origin) return;
        rect = dragRect(origin, event.clientX, event.clientY);
        render();
    });

    window.addEventListener("mouseup", async () => {
        if (!origin || !rect) return;
        origin = null;
        if (rect.w < MIN_SIZE || rect.h < MIN_SIZE) {
            rect = null;
            render();
            return;
        }
        guard = true;
        busy = true;
        render();
        try {
            await invoke("snip_capture", { ...rect, scale: window.devicePixelRatio });
        } catch (error) {
            console.error("snip capture failed:", error);
            invoke("report_error", { kind: "snip", message: String(error), stack: "" }).catch(() => {});
        } finally {
            guard = false;
            busy = false;
            rect = null;
            render();
        }
    });

    render();
}
