// The Settings tab's Voice and Language sections, with the translator choice and the offline
// model card. They edit the tab's settings copy; nothing is saved here.

import { invoke, listen } from "./bridge.js";
import { checkbox, el, field, input, message, section } from "./dom.js";
import { findLanguage } from "./languages.js";
import {
    TRANSLATORS,
    languageHint,
    languageOptions,
    modelSize,
    voiceForLanguage,
    voiceGroups,
    voiceHint,
} from "./settings-model.js";



export function voiceSection(copy) {
    const node = section("settings-section", "Voice", "voice-title");
    const body = el("div");
    node.append(
        checkbox("match-voice", "Match the voice to the language of the text", copy.matchVoice, (on) => {
            copy.matchVoice = on;
            render();
        }),
        el(
            "p",
            "hint",
            "Nelta works out the language of each selection on this computer and reads it with a native speaker. Your chosen voice is used for English and for languages without native voices.",
        ),
        body,
    );
    function render() {
        const select = document.createElement("select");
        for (const group of voiceGroups(copy)) {
            const optgroup = document.createElement("optgroup");
            optgroup.label = group.label;
            for (const voice of group.voices) {
                const option = new Option(voice.text, voice.id, false, voice.id === copy.elevenVoiceId);
                optgroup.append(option);
            }
            select.append(optgroup);
        }
        select.addEventListener("change", () => {
            copy.elevenVoiceId = select.value;
            copy.provider = "nelta";
        });
        body.replaceChildren(field("voice-list", copy.matchVoice ? "Preferred voice" : "Nelta voice", select), el("p", "hint", voiceHint(copy)));
    }
    render();
    return { element: node, render };
}

// The offline model card for the language `code`.
function modelCard(code) {
    const language = findLanguage(code);
    const pair = `en${code}`;
    const card = el("div", "model-card");
    card.setAttribute("aria-live", "polite");
    const failure = message("form-error");
    let progress = null;

    function show(...children) {
        card.replaceChildren(...children, failure);
    }

    function showStatus(status) {
        if (!status?.available) {
            show(el("p", "", `No offline model for ${language.name} yet. Fast and Careful still work for it.`));
        } else if (status.downloaded) {
            const line = el("p");
            line.append(
                el("strong", "", `${language.name} model ready`),
                ` · ${modelSize(status.bytes)} on this computer. Text in other languages is translated through English; the extra model downloads itself the first time it is needed.`,
            );
            const remove = el("button", "button secondary", "Remove");
            remove.type = "button";
            remove.addEventListener("click", async () => {
                remove.disabled = true;
                try {
                    await invoke("model_remove", { pair });
                } catch (error) {
                    failure.textContent = String(error);
                }
                ask();
            });
            show(line, remove);
        } else {
            const size = modelSize(status.bytes);
            const download = el("button", "button primary", `Download ${size}`);
            download.type = "button";
            download.addEventListener("click", async () => {
                failure.textContent = "";
                download.disabled = true;
                try {
                    await invoke("model_download", { pair });
                } catch (error) {
                    failure.textContent = String(error);
                }
                progress = null;
                ask();
            });
            show(
                el(
                    "p",
                    "",
                    `The ${language.name} model is a one-time download of ${size}. After that, translation runs on this computer in well under a second, with nothing sent to a translation service.`,
                ),
                download,
            );
        }
    }

    function showProgress({ done, total }) {
        const bar = el("div", "usage-bar");
        bar.setAttribute("role", "progressbar");
        bar.setAttribute("aria-label", `${language.name} model download`);
        const percent = total > 0 ? Math.min(100, (done / total) * 100) : 0;
        bar.setAttribute("aria-valuenow", String(Math.round(percent)));
        const fill = el("span", "usage-fill");
        fill.style.width = `${percent}%`;
        bar.append(fill);
        show(el("p", "", `Downloading the ${language.name} model… ${modelSize(done)} of ${modelSize(total)}`), bar);
    }

    async function ask() {
        show(el("p", "muted", `Checking for the ${language.name} model…`));
        try {
            const status = await invoke("model_status", { pair });
            if (!progress) showStatus(status);
        } catch (error) {
            show();
            failure.textContent = String(error);
        }
    }

    const unlisten = listen("nelta:model-progress", (event) => {
        if (event?.pair !== pair) return;
        if (event.finished) {
            progress = null;
            if (event.error) failure.textContent = String(event.error);
            ask();
            return;
        }
        progress = event;
        showProgress(event);
    });
    ask();
    return { element: card, stop: unlisten };
}

export function languageSection(copy, { onLanguage }) {
    const node = section("settings-section", "Language", "language-title");
    const search = input({ type: "search", placeholder: "Search languages…", autocomplete: "off" });
    search.setAttribute("aria-label", "Search languages");
    search.setAttribute("aria-controls", "read-in");
    const list = document.createElement("select");
    const hint = el("p", "hint");
    const translator = el("div", "translator");
    let card = null;
    // What the service's translator can reach; the in-view translator is not bound by it.
    let serviceTargets = null;

    function renderList() {
        const query = search.value;
        const reachable = copy.translateEngine === "offline" ? null : serviceTargets;
        const options = languageOptions(query, copy.translateTo, reachable);
        list.replaceChildren(...options.map((o) => new Option(o.label, o.value, false, o.value === (copy.translateTo ?? ""))));
        // While searching, the matches show as a short open list.
        list.size = query.trim() ? Math.min(8, Math.max(2, options.length)) : 1;
    }

    function renderTranslator() {
        card?.stop();
        card = null;
        hint.textContent = languageHint(copy.translateTo);
        if (!findLanguage(copy.translateTo)) {
            translator.replaceChildren();
            return;
        }
        const group = el("fieldset", "radio-group");
        group.append(el("legend", "", "Translator"));
        for (const choice of TRANSLATORS) {
            const id = `translator-${choice.value}`;
            const radio = input({ type: "radio", name: "translator", id, value: choice.value, checked: copy.translateEngine === choice.value });
            radio.addEventListener("change", () => {
                copy.translateEngine = choice.value;
                renderTranslator();
                renderList();
            });
            const caption = el("label", "", choice.label);
            caption.htmlFor = id;
            const wrap = el("div", "check");
            wrap.append(radio, caption);
            group.append(wrap);
        }
        translator.replaceChildren(group);
        if (copy.translateEngine === "offline") {
            card = modelCard(copy.translateTo);
            translator.append(card.element);
        }
    }

    search.addEventListener("input", renderList);
    list.addEventListener("change", () => {
        copy.translateTo = list.value;
        copy.elevenVoiceId = voiceForLanguage(copy.translateTo, copy.elevenVoiceId);
        renderTranslator();
        onLanguage();
    });
    const readIn = field("read-in", "Read in", list);
    readIn.insertBefore(search, list);
    node.append(readIn, hint, translator);
    renderList();
    renderTranslator();
    // Signed out or offline, the list stays whole: the read itself will say what fails.
    invoke("translate_targets")
        .then((codes) => {
            if (!Array.isArray(codes)) return;
            serviceTargets = new Set(codes);
            renderList();
        })
        .catch(() => {});
    return { element: node };
}
