// The speech synthesis objects the program's pages speak with, over a scripted program: event
// order, the queue, pause, resume and cancel, the voice list, and the system voice player on top.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { launchBrowser } from "../support/browser.mjs";
import { startServer } from "../support/server.mjs";

let server;
let browser;

before(async () => {
    server = await startServer();
    browser = await launchBrowser();
});

after(async () => {
    await browser?.close();
    await server?.close();
});

// Runs `body` in a fresh test page with `window.speech` and an `until(condition)` helper.
async function inPage(body, arg) {
    const page = await browser.newPage();
    await page.goto(`${server.origin}/test/speech.html`);
    await page.waitForFunction(() => window.harnessReady === true);
    await page.evaluate(() => {
        window.until = async (condition, what = "the condition") => {
            for (let i = 0; i < 200; i++) {
                if (condition()) return;
                await new Promise((resolve) => setTimeout(resolve, 10));
            }
            throw new Error(`timed out waiting for ${what}`);
        };
    });
    try {
        return await page.evaluate(body, arg);
    } finally {
        await page.close();
    }
}

describe("speech synthesis", () => {
    test("an utterance: start, a boundary per word, end, to listeners and handler properties alike", async () => {
        const result = await inPage(async () => {
            const { LocalSpeechSynthesis, SpeechSynthesisUtterance, core, record } = window.speech;
            const synth = new LocalSpeechSynthesis();
            await synth.voicesLoaded;
            const events = [];
            const utterance = record(new SpeechSynthesisUtterance("Hello  big wörld"), events);
            const byProperty = [];
            utterance.onboundary = (event) => byProperty.push(event.charIndex);
            utterance.onend = (event) => byProperty.push(`end ${event.elapsedTime}`);
            utterance.rate = 1.5;
            utterance.voice = synth.getVoices()[1];
            synth.speak(utterance);
            const queued = { speaking: synth.speaking, pending: synth.pending };
            await until(() => core.speaks.length === 1, "the speak command");
            const { events: channel, ...args } = core.speaks[0];
            core.play(0);
            return { events, byProperty, queued, speakingAfter: synth.speaking, args };
        });
        assert.deepEqual(result.events, [
            "Hello  big wörld:start",
            "Hello  big wörld:boundary:0+5",
            "Hello  big wörld:boundary:7+3",
            "Hello  big wörld:boundary:11+5",
            "Hello  big wörld:end",
        ]);
        assert.deepEqual(result.byProperty, [0, 7, 11, "end 1"]);
        assert.deepEqual(result.queued, { speaking: true, pending: false });
        assert.equal(result.speakingAfter, false);
        assert.deepEqual(result.args, { text: "Hello  big wörld", rate: 1.5, pitch: 1, volume: 1, voice: "roa/fr" });
    });

    test("utterances queue: the next is asked for only once the one before has ended", async () => {
        const result = await inPage(async () => {
            const { LocalSpeechSynthesis, SpeechSynthesisUtterance, core, record } = window.speech;
            const synth = new LocalSpeechSynthesis();
            const events = [];
            synth.speak(record(new SpeechSynthesisUtterance("one"), events));
            synth.speak(record(new SpeechSynthesisUtterance("two"), events));
            await until(() => core.speaks.length === 1);
            await new Promise((resolve) => setTimeout(resolve, 50));
            const whileFirst = { asked: core.speaks.length, pending: synth.pending };
            core.play(0);
            await until(() => core.speaks.length === 2, "the second speak");
            core.play(1);
            return { events, whileFirst, asked: core.speaks.map((s) => s.text) };
        });
        assert.deepEqual(result.whileFirst, { asked: 1, pending: true });
        assert.deepEqual(result.asked, ["one", "two"]);
        assert.deepEqual(result.events, ["one:start", "one:boundary:0+3", "one:end", "two:start", "two:boundary:0+3", "two:end"]);
    });

    test("cancel interrupts the spoken utterance, cancels the queued one and ignores what the program still sends", async () => {
        const result = await inPage(async () => {
            const { LocalSpeechSynthesis, SpeechSynthesisUtterance, core, host, record } = window.speech;
            const synth = new LocalSpeechSynthesis();
            const events = [];
            synth.speak(record(new SpeechSynthesisUtterance("first words"), events));
            synth.speak(record(new SpeechSynthesisUtterance("second"), events));
            await until(() => core.speaks.length === 1);
            core.speaks[0].events.send({ type: "start" });
            synth.cancel();
            const state = { speaking: synth.speaking, pending: synth.pending };
            // What was on its way from the program before it heard the cancel.
            core.speaks[0].events.send({ type: "boundary", name: "word", charIndex: 0, charLength: 5 });
            core.speaks[0].events.send({ type: "error", error: "interrupted" });
            await new Promise((resolve) => setTimeout(resolve, 50));
            return { events, state, cancels: host.callsOf("system_voice_cancel").length, asked: core.speaks.length };
        });
        assert.deepEqual(result.events, ["first words:start", "first words:error:interrupted", "second:error:canceled"]);
        assert.deepEqual(result.state, { speaking: false, pending: false });
        assert.equal(result.cancels, 1);
        assert.equal(result.asked, 1);
    });

    test("pause and resume reach the program; paused before speaking, the queue waits", async () => {
        const result = await inPage(async () => {
            const { LocalSpeechSynthesis, SpeechSynthesisUtterance, core, host, record } = window.speech;
            const synth = new LocalSpeechSynthesis();
            const events = [];
            synth.pause();
            synth.speak(record(new SpeechSynthesisUtterance("held back"), events));
            await new Promise((resolve) => setTimeout(resolve, 50));
            const whilePaused = { asked: core.speaks.length, paused: synth.paused };
            synth.resume();
            await until(() => core.speaks.length === 1);
            const channel = core.speaks[0].events;
            channel.send({ type: "start" });
            synth.pause();
            await until(() => host.callsOf("system_voice_pause").length === 1, "the pause command");
            channel.send({ type: "pause", elapsedTime: 0.2 });
            synth.resume();
            await until(() => host.callsOf("system_voice_resume").length === 1, "the resume command");
            channel.send({ type: "resume", elapsedTime: 0.2 });
            channel.send({ type: "end", elapsedTime: 0.5 });
            return { events, whilePaused, paused: synth.paused };
        });
        assert.deepEqual(result.whilePaused, { asked: 0, paused: true });
        assert.deepEqual(result.events, ["held back:start", "held back:pause", "held back:resume", "held back:end"]);
        assert.equal(result.paused, false);
    });

    test("a speak the program refuses ends in an error and the queue goes on", async () => {
        const result = await inPage(async () => {
            const { LocalSpeechSynthesis, SpeechSynthesisUtterance, core, record } = window.speech;
            const synth = new LocalSpeechSynthesis();
            const events = [];
            synth.speak(record(new SpeechSynthesisUtterance("refused"), events));
            synth.speak(record(new SpeechSynthesisUtterance("spoken"), events));
            await until(() => core.speaks.length === 1);
            core.play(0);
            return events;
        });
        assert.deepEqual(result, ["refused:error:synthesis-unavailable", "spoken:start", "spoken:boundary:0+6", "spoken:end"]);
    });

    test("installed on a window, the voices arrive with voiceschanged and the system voice player reads with them", async () => {
        const result = await inPage(async () => {
            const { installSpeechSynthesis, speakSystem, core } = window.speech;
            const target = {};
            const synth = installSpeechSynthesis(target);
            const before = synth.getVoices().length;
            await new Promise((resolve) => synth.addEventListener("voiceschanged", resolve, { once: true }));
            const voices = synth.getVoices().map((v) => `${v.name}|${v.lang}|${v.default}`);
            const words = [];
            let ended = false;
            const text = "Bonjour tout le monde.";
            speakSystem(text, { rate: 1.25, voice: "French (France)" }, {
                onWord: (start, end) => words.push(text.slice(start, end)),
                onEnd: () => {
                    ended = true;
                },
            }, { synth: target.speechSynthesis, Utterance: target.SpeechSynthesisUtterance, language: "en-US" });
            await until(() => core.speaks.length === 1);
            core.play(0);
            await until(() => ended, "the end of the read");
            const { events, ...args } = core.speaks[0];
            return { before, voices, words, args, isUtterance: new target.SpeechSynthesisUtterance("x") instanceof EventTarget };
        });
        assert.equal(result.before, 0);
        assert.deepEqual(result.voices, ["English (America)|en-US|true", "French (France)|fr-FR|false"]);
        assert.deepEqual(result.words, ["Bonjour", "tout", "le", "monde."]);
        assert.deepEqual(result.args, { text: "Bonjour tout le monde.", rate: 1.25, pitch: 1, volume: 1, voice: "roa/fr", lang: "fr-FR" });
        assert.equal(result.isUtterance, true);
    });
});
