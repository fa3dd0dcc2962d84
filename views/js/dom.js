// Small helpers for building the views' elements. Text always goes in as text, never as markup.

// An element with an optional class and text.
export function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
}

// A button of type "button" (a form's Enter must not press it).
export function button(className, text, { title, label } = {}) {
    const node = el("button", className, text);
    node.type = "button";
    if (title) node.title = title;
    if (label) node.setAttribute("aria-label", label);
    return node;
}

// A labelled field: the label is tied to the input by id.
export function field(id, label, input) {
    input.id = id;
    const wrap = el("div", "field");
    const caption = el("label", "", label);
    caption.htmlFor = id;
    wrap.append(caption, input);
    return wrap;
}

// An input with the given properties (type, name, placeholder, maxLength…).
export function input(props = {}) {
    const node = document.createElement("input");
    Object.assign(node, props);
    return node;
}

// A text that screen readers announce when it changes: role "alert" for failures, "status" else.
export function message(className, role = "alert") {
    const node = el("p", className);
    node.setAttribute("role", role);
    return node;
}

// A titled panel of a view: a section labelled by its heading.
export function section(className, title, id) {
    const node = el("section", `panel ${className}`);
    const heading = el("h2", "panel-title", title);
    heading.id = id;
    node.setAttribute("aria-labelledby", id);
    node.append(heading);
    return node;
}

// A check box with its label; `onChange(checked, box)` follows it.
export function checkbox(id, label, checked, onChange) {
    const box = input({ type: "checkbox", id, checked: Boolean(checked) });
    box.addEventListener("change", () => onChange(box.checked, box));
    const wrap = el("div", "check");
    const caption = el("label", "", label);
    caption.htmlFor = id;
    wrap.append(box, caption);
    return wrap;
}
