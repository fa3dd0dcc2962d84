// The read context: what a read speaks, in which language and with which voice.

import { detectLanguage } from "./detect.js";
import { findLanguage } from "./languages.js";
import { prepare } from "./text.js";
import { chooseVoice } from "./voices.js";

// Worked out in a fixed order: prepare, engine, detection, translation, spoken language, voice.
export function readContext(raw, settings, engineOverride = null, detect = detectLanguage) {
    const prepared = prepare(raw, settings.skipEmoji);
    const engine = engineOverride || settings.provider;
    const detected = detect(prepared) ?? "";
    const translating =
        engine === "nelta" && !!settings.translateTo && settings.translateTo !== detected;
    const target = translating ? findLanguage(settings.translateTo) : null;
    const spoken = target ? target.code : detected;
    const voice =
        engine === "webspeech"
            ? settings.webVoice
            : chooseVoice({
                  engine,
                  matchVoice: settings.matchVoice,
                  translating: !!target,
                  spoken,
                  elevenVoiceId: settings.elevenVoiceId,
              });
    return { prepared, engine, detected, target, spoken, voice };
}
