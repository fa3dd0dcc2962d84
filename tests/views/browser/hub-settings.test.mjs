// The hub's Settings tab in Chromium with the test transport: the sections in order, the save
// path (provider, a refused hotkey, closing), the hotkey recorder with the global hotkey
// suspended, voice and language, the model card, updates, every account flow with its failure
// texts, keyboard use and the accessibility check, signed in free and pro.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { browserSuite } from "../support/browser.mjs";
import { SIGNED_IN, assertAccessible, calls, emitTo, focused, openHub, text, texts, waitFor } from "../support/hub.mjs";

const suite = browserSuite();
const FREE = { ...SIGNED_IN, plan: "free", wordsUsed: 1500, wordsLimit: 2000 };

async function settingsTab({ status = SIGNED_IN, extra = null } = {}) {
    const page = await openHub(suite.browser, suite.server, {
        query: "?view=hub&tab=settings",
        arg: { status, extra },
        setup: ({ status, extra }) => {
            Object.assign(window.hubHost, { status });
            if (extra) Object.assign(window.hubHost, extra);
        },
    });
    await waitFor(page, () => document.querySelector(".settings-footer") || document.querySelector(".settings-tab .load-error"), null, "the settings");
    return page;
}

const saved = (page) => page.evaluate(() => window.neltaTestHost.callsOf("save_settings").at(-1)?.settings);
const footerNote = (page) => text(page, ".footer-note");
const SAVE = ".settings-footer .button.primary";
const clickText = (page, label) => page.click(`button:text-is("${label}")`);

describe("sections and saving", () => {
    test("the sections in order; Save stores the whole copy with the cloud provider and closes the window", async () => {
        const page = await settingsTab();
        assert.deepEqual(await texts(page, ".settings-tab h2.panel-title"), [
            "Account",
            "Hotkey",
            "Voice",
            "Language",
            "Playback",
            "History & stats",
            "Startup & privacy",
            "Help",
            "Updates",
        ]);
        await assertAccessible(page, "Settings, pro");

        await page.click("label:text-is('Mute other apps while Nelta is reading')");
        await page.fill("#rate", "1.7");
        assert.equal(await text(page, ".rate-value"), "1.7×");
        await page.click("label:text-is('Keep the text of what I read, so I can read it again from Home')");
        await page.click(SAVE);
        await waitFor(page, () => document.querySelector(".footer-note").textContent === "Saved", null, "Saved");
        const settings = await saved(page);
        assert.equal(settings.provider, "nelta", "the hub always stores the cloud voices");
        assert.equal(settings.duckAudio, true);
        assert.equal(settings.rate, 1.7);
        assert.equal(settings.keepHistory, false);
        assert.equal(settings.hotkey, "Ctrl+Alt");
        await waitFor(page, () => window.neltaTestHost.shellCalls.some((c) => c.name === "window.close"), null, "the window closed");
        await page.close();
    });

    test("a refused hotkey: the core's text in the footer, nothing closed; Test voice saves, then reads the sample", async () => {
        const refused = "That hotkey is taken by another program. Pick another one.";
        const page = await settingsTab({ extra: { fail: { save_settings: refused } } });
        await page.click("#hotkey-read");
        await page.keyboard.press("F7");
        assert.equal(await text(page, "#hotkey-read"), "F7");
        await page.click(SAVE);
        await waitFor(page, (t) => document.querySelector(".footer-note").textContent === t, refused, "the refusal");
        assert.equal(await page.getAttribute(".footer-note", "role"), "alert");
        await clickText(page, "Test voice");
        await new Promise((resolve) => setTimeout(resolve, 500));
        assert.deepEqual(await calls(page, "test_read"), [], "no sample read after a failed save");
        assert.ok(!(await page.evaluate(() => window.neltaTestHost.shellCalls.some((c) => c.name === "window.close"))));

        await page.evaluate(() => (window.hubHost.fail = {}));
        await clickText(page, "Test voice");
        await waitFor(page, () => window.neltaTestHost.callsOf("test_read").length === 1, null, "the sample");
        assert.equal((await saved(page)).hotkey, "F7");
        assert.deepEqual(await calls(page, "test_read"), [
            { text: "Select any text in any app, press one key, and hear it read aloud. The words light up as the voice speaks them, so your eyes never lose the line. This is Nelta." },
        ]);
        await page.close();
    });

    test("launch at login applies at once; its failure shows in the footer and the box goes back", async () => {
        const page = await settingsTab({ extra: { fail: { set_launch_at_login: "could not write the autostart entry" } } });
        await page.click("#launch-at-login");
        await waitFor(page, () => document.querySelector(".footer-note").textContent !== "", null, "the failure");
        assert.equal(await footerNote(page), "could not write the autostart entry");
        assert.equal(await page.isChecked("#launch-at-login"), true);
        await page.evaluate(() => (window.hubHost.fail = {}));
        await page.click("#launch-at-login");
        await waitFor(page, () => window.neltaTestHost.callsOf("set_launch_at_login").length === 2, null, "the second call");
        assert.deepEqual(await calls(page, "set_launch_at_login"), [{ enabled: false }, { enabled: false }]);
        assert.equal(await page.isChecked("#launch-at-login"), false);
        await page.close();
    });

    test("unsaved edits survive switching tabs; help links call the program; updates report the updater's failure", async () => {
        const page = await settingsTab();
        await page.fill("#rate", "2.2");
        await emitTo(page, "nelta:hub-tab", "stats");
        await emitTo(page, "nelta:hub-tab", "settings");
        await waitFor(page, () => document.querySelector("#rate"), null, "back on Settings");
        assert.equal(await page.inputValue("#rate"), "2.2");

        await clickText(page, "Send feedback");
        await clickText(page, "Show the welcome tour again");
        await waitFor(page, () => window.neltaTestHost.callsOf("open_onboarding").length === 1, null, "the tour");
        assert.equal((await calls(page, "send_feedback")).length, 1);

        assert.equal(await text(page, ".updates-title, #updates-title + p"), "Nelta 0.3.18");
        await page.evaluate(() => window.neltaTestHost.handleShell("updater.check", () => Promise.reject("the updater is not available in this build")));
        await clickText(page, "Check for updates");
        await waitFor(page, () => document.querySelector(".update-row").dataset.state === "error", null, "the error");
        assert.equal(await text(page, ".update-row"), "Couldn't check for updates: the updater is not available in this build");
        await page.close();
    });

    test("a program that does not update itself says why, calmly, with nothing to check", async () => {
        const page = await settingsTab({ extra: { updatesUnavailable: "Updates come with your build." } });
        await waitFor(page, () => document.querySelector(".update-row").dataset.state === "unavailable", null, "the reason");
        assert.equal(await text(page, ".update-row"), "Updates come with your build.");
        assert.equal(await page.$(".update-row button"), null, "no check to start");
        assert.equal(await page.$(".update-row .form-error"), null, "not shown as an error");
        assert.equal(await page.isVisible("text=Updates download in the background"), false, "no promise of downloads");
        assert.deepEqual((await page.evaluate(() => window.neltaTestHost.shellCalls.map((c) => c.name))).filter((n) => n.startsWith("updater.")), []);
        await assertAccessible(page, "Settings, updates come with the build");
        await page.close();
    });

    test("an update found is downloaded with its progress in the row, then offered; Update now installs and restarts", async () => {
        const page = await settingsTab();
        await page.evaluate(() => {
            const host = window.neltaTestHost;
            host.handleShell("updater.check", () => ({ version: "0.3.19", notes: "" }));
            host.handleShell(
                "updater.download",
                () =>
                    new Promise((resolve) => {
                        host.emit("nelta:update-progress", { version: "0.3.19", received: 0, total: 2000 });
                        host.emit("nelta:update-progress", { version: "0.3.19", received: 850, total: 2000 });
                        window.finishDownload = () => {
                            host.emit("nelta:update-progress", { version: "0.3.19", received: 2000, total: 2000 });
                            resolve("0.3.19");
                        };
                    }),
            );
            host.handleShell("updater.install", () => null);
            host.handleShell("restart", () => null);
        });
        await clickText(page, "Check for updates");
        await waitFor(page, () => document.querySelector(".update-row").textContent === "Downloading 0.3.19… 43%", null, "the progress");
        await page.evaluate(() => window.finishDownload());
        await waitFor(page, () => document.querySelector(".update-row").dataset.state === "ready", null, "ready");
        assert.equal(await text(page, ".update-row p"), "Version 0.3.19 is ready.");
        // A progress event after the download is over changes nothing.
        await emitTo(page, "nelta:update-progress", { version: "0.3.19", received: 10, total: 2000 });
        assert.equal(await page.evaluate(() => document.querySelector(".update-row").dataset.state), "ready");
        await clickText(page, "Update now");
        await waitFor(page, () => window.neltaTestHost.shellCalls.some((c) => c.name === "restart"), null, "the restart");
        const asked = await page.evaluate(() => window.neltaTestHost.shellCalls.map((c) => c.name).filter((n) => n.startsWith("updater") || n === "restart"));
        assert.deepEqual(asked, ["updater.check", "updater.download", "updater.install", "restart"]);
        await page.close();
    });
});

describe("hotkey recorder", () => {
    test("records a chord with the global hotkey suspended, resumes after; Escape and leaving cancel", async () => {
        const page = await settingsTab();
        const read = "#hotkey-read";
        await page.click(read);
        assert.equal(await text(page, read), "Press your hotkey");
        assert.equal((await calls(page, "suspend_hotkey")).length, 1);
        await page.keyboard.down("Control");
        assert.equal(await text(page, read), "Ctrl + …");
        await page.keyboard.down("Shift");
        await page.keyboard.press("q");
        await page.keyboard.up("Shift");
        await page.keyboard.up("Control");
        assert.equal(await text(page, read), "Ctrl+Shift+Q");
        assert.equal((await calls(page, "resume_hotkey")).length, 1);

        await page.click(read);
        await page.keyboard.press("CapsLock");
        assert.equal(await text(page, read), "?");
        await page.keyboard.down("Alt");
        await page.keyboard.down("Control");
        await page.keyboard.up("Alt");
        await page.keyboard.up("Control");
        assert.equal(await text(page, read), "Ctrl+Alt");
        assert.equal((await calls(page, "resume_hotkey")).length, 2);

        await page.click(read);
        await page.keyboard.press("Escape");
        assert.equal(await text(page, read), "Ctrl+Alt");
        await page.click(read);
        await page.focus("#rate");
        assert.equal(await text(page, read), "Ctrl+Alt", "leaving the button stops recording");
        assert.deepEqual([(await calls(page, "suspend_hotkey")).length, (await calls(page, "resume_hotkey")).length], [4, 4]);

        await page.click(SAVE);
        await waitFor(page, () => document.querySelector(".footer-note").textContent === "Saved", null, "Saved");
        assert.equal((await saved(page)).hotkey, "Ctrl+Alt");
        await page.close();
    });
});

describe("voice and language", () => {
    test("the languages offered are those the service translates into, unless the offline translator is chosen", async () => {
        const page = await settingsTab({ extra: { targets: ["es", "ca"] } });
        const offered = () => page.evaluate(() => [...document.querySelector("#read-in").options].map((o) => o.value));
        await waitFor(page, () => document.querySelector("#read-in").options.length === 3, null, "the service's languages");
        assert.deepEqual(await offered(), ["", "ca", "es"]);
        await page.selectOption("#read-in", "es");
        await page.check("#translator-offline");
        assert.ok((await offered()).length > 70, "every language with the offline translator");
        await page.check("#translator-fast");
        assert.deepEqual(await offered(), ["", "ca", "es"]);
        await page.close();
    });

    test("choosing a language picks a native voice, shows the translator and the offline model card", async () => {
        const page = await settingsTab({ extra: { models: { enfr: { available: true, downloaded: false, bytes: 34600000 } } } });
        assert.equal(await text(page, "label[for=voice-list]"), "Preferred voice");
        await page.fill("input[type=search]", "fran");
        assert.deepEqual(await page.evaluate(() => [...document.querySelector("#read-in").options].map((o) => o.value)), ["", "fr"]);
        assert.equal(await page.evaluate(() => document.querySelector("#read-in").size), 2);
        await page.selectOption("#read-in", "fr");
        assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll("#voice-list optgroup")].map((g) => g.label)), [
            "Native French · best first",
            "English voices",
        ]);
        assert.match(await text(page, ".translator + *, .settings-section:nth-of-type(4) .hint"), /^Nelta translates whatever you select into French first/);
        assert.deepEqual(await texts(page, ".radio-group label"), [
            "Fast · Google Translate, first words in about a second",
            "Careful · Claude, better with idiom and tone, about a second slower",
            "Offline · runs on this computer, one download of about 35 MB per language",
        ]);

        await page.check("#translator-offline");
        await waitFor(page, () => document.querySelector(".model-card button"), null, "the model card");
        assert.match(await text(page, ".model-card p"), /^The French model is a one-time download of 35 MB\./);
        await page.evaluate(() => (window.hubHost.hold.model_download = true));
        await clickText(page, "Download 35 MB");
        await emitTo(page, "nelta:model-progress", { pair: "enfr", done: 12000000, total: 34600000, finished: false, error: null });
        assert.equal(await text(page, ".model-card p"), "Downloading the French model… 12 MB of 35 MB");
        await page.evaluate(() => (window.hubHost.models.enfr = { available: true, downloaded: true, bytes: 34600000 }));
        await emitTo(page, "nelta:model-progress", { pair: "enfr", done: 34600000, total: 34600000, finished: true, error: null });
        await waitFor(page, () => document.querySelector(".model-card strong"), null, "ready");
        assert.equal(await text(page, ".model-card strong"), "French model ready");
        await assertAccessible(page, "Settings with a language and the model card");

        await page.uncheck("#match-voice");
        assert.equal(await text(page, "label[for=voice-list]"), "Nelta voice");
        await page.evaluate(() => window.hubHost.settle("model_download"));
        await page.click(SAVE);
        await waitFor(page, () => window.neltaTestHost.callsOf("save_settings").length === 1, null, "the save");
        const settings = await saved(page);
        assert.deepEqual([settings.translateTo, settings.translateEngine, settings.matchVoice], ["fr", "offline", false]);
        assert.notEqual(settings.elevenVoiceId, "EXAVITQu4vr4xnSDxMaL", "a native French voice was picked");
        await page.close();
    });

    test("back to the original language, a French-only voice gives way to the core's default voice", async () => {
        const page = await settingsTab({ extra: { defaults: { elevenVoiceId: "onwK4e9ZLuTAKqWW03F9" } } });
        await page.selectOption("#read-in", "fr");
        await page.selectOption("#voice-list", "N2lVS1w4EtoT3dr4eOWO");
        await page.selectOption("#read-in", "");
        assert.equal(await page.inputValue("#voice-list"), "onwK4e9ZLuTAKqWW03F9");
        await page.close();
    });
});

describe("account panel", () => {
    test("plan, usage and methods, free and pro; details failures", async () => {
        const page = await settingsTab({ status: FREE });
        assert.equal(await text(page, ".chip.plan"), "Free");
        assert.equal(await text(page, ".usage-line"), "1,500 of 2,000 words this week on Free. Resets Monday. Pro raises this to 50,000 a week.");
        assert.equal(await page.getAttribute(".usage-bar", "aria-valuenow"), "75");
        assert.deepEqual(await texts(page, ".chips .chip"), ["Email code", "Google"]);
        await assertAccessible(page, "Settings, free");
        await page.close();

        for (const [failure, shown] of [["offline", "You're offline. Account details will load when you're back."], ["signin", "signin"]]) {
            const failing = await settingsTab({ extra: { fail: { account_details: failure } } });
            await waitFor(failing, () => document.querySelector(".account-details .form-error"), null, "the failure");
            assert.equal(await text(failing, ".account-details .form-error"), shown);
            await failing.close();
        }
    });

    test("name: Save only when changed, Saved or the failure", async () => {
        const page = await settingsTab({ extra: { hold: { account_update_name: true } } });
        const save = ".account-details .inline button";
        assert.equal(await page.isDisabled(save), true);
        await page.fill("#account-name", "Ada Lovelace ");
        await page.click(save);
        assert.equal(await text(page, save), "Saving…");
        await page.evaluate(() => window.hubHost.settle("account_update_name"));
        await waitFor(page, () => document.querySelector(".row-note").textContent === "Saved", null, "Saved");
        assert.deepEqual(await calls(page, "account_update_name"), [{ name: "Ada Lovelace " }]);
        assert.equal(await page.isDisabled(save), true, "the saved name is the name now");

        await page.evaluate(() => (window.hubHost = Object.assign(window.hubHost, { hold: {}, fail: { account_update_name: "Keep the name under 80 characters." } })));
        await page.fill("#account-name", "Someone else");
        await page.click(save);
        await waitFor(page, () => document.querySelector(".row-note").textContent.startsWith("Keep"), null, "the failure");
        await page.close();
    });

    test("e-mail change in two steps, with its failures, Back and Cancel", async () => {
        const page = await settingsTab();
        await clickText(page, "Change");
        assert.match(await text(page, ".subpanel .hint"), /Current: reader@example\.com\.$/);
        const send = 'button:text-is("Send code")';
        await page.fill("#account-new-email", " Reader@Example.com ");
        assert.equal(await page.isDisabled(send), true, "the current address");
        await page.fill("#account-new-email", "new@example.com");
        await page.evaluate(() => (window.hubHost.fail = { account_request_email_change: "That email doesn't look right." }));
        await page.click(send);
        await waitFor(page, () => document.querySelector(".subpanel .form-error")?.textContent === "That email doesn't look right.", null, "the failure");
        await page.evaluate(() => (window.hubHost.fail = {}));
        await page.click(send);
        await waitFor(page, () => document.querySelector("#account-email-code"), null, "the code step");
        assert.equal(await text(page, ".subpanel p"), "Code sent to new@example.com. It expires in 10 minutes.");
        await page.type("#account-email-code", "12ab3456");
        assert.equal(await page.inputValue("#account-email-code"), "123456");
        await page.evaluate(() => (window.hubHost.fail = { account_confirm_email_change: "That code isn't right or has expired. Request a new one." }));
        await clickText(page, "Confirm new email");
        await waitFor(page, () => document.querySelector(".subpanel .form-error")?.textContent.startsWith("That code"), null, "the failure");
        await clickText(page, "Back");
        assert.equal(await page.inputValue("#account-new-email"), "new@example.com");
        await page.click(send);
        await waitFor(page, () => document.querySelector("#account-email-code"), null, "the code step again");
        await page.evaluate(() => {
            window.hubHost.fail = {};
            window.hubHost.details = { ...window.hubHost.details, email: "new@example.com" };
        });
        await page.fill("#account-email-code", "654321");
        await clickText(page, "Confirm new email");
        await waitFor(page, () => document.querySelector(".account-row .row-value")?.textContent === "new@example.com", null, "the details reloaded");
        assert.deepEqual((await calls(page, "account_confirm_email_change")).at(-1), { email: "new@example.com", code: "654321" });
        assert.deepEqual(await calls(page, "account_request_email_change"), Array(3).fill({ email: "new@example.com" }), "refused, sent, sent again");
        await page.close();
    });

    test("password: matching, at least 8, saved then closed; failures", async () => {
        const page = await settingsTab();
        await clickText(page, "Set or change");
        const save = 'button:text-is("Save password")';
        await page.fill("#account-password", "short");
        assert.equal(await page.isDisabled(save), true);
        await page.fill("#account-password", "long enough");
        await page.fill("#account-repeat", "long enougH");
        await page.click(save);
        assert.equal(await text(page, ".subpanel .form-error"), "The two passwords don't match.");
        assert.deepEqual(await calls(page, "account_set_password"), []);
        await page.fill("#account-repeat", "long enough");
        await page.click(save);
        await waitFor(page, () => [...document.querySelectorAll("button")].some((b) => b.textContent === "Password saved"), null, "saved");
        assert.deepEqual(await calls(page, "account_set_password"), [{ password: "long enough" }]);
        await waitFor(page, () => document.querySelector("#account-password").closest(".subpanel").hidden, null, "closed");
        await page.close();
    });

    test("delete: only with the address typed; its failure; success leaves it to the status event", async () => {
        const page = await settingsTab({ extra: { fail: { account_delete: "Couldn't reach the account service: Connection refused" } } });
        await clickText(page, "Delete…");
        const remove = 'button:text-is("Delete my account")';
        assert.equal(await page.getAttribute("#account-confirm", "placeholder"), "reader@example.com");
        await page.fill("#account-confirm", "reader@example.org");
        assert.equal(await page.isDisabled(remove), true);
        await page.fill("#account-confirm", " READER@example.com ");
        await page.click(remove);
        await waitFor(page, () => document.querySelector(".danger-panel .form-error").textContent !== "", null, "the failure");
        assert.equal(await text(page, ".danger-panel .form-error"), "Couldn't reach the account service: Connection refused");
        await assertAccessible(page, "Settings, delete confirmation");

        await page.evaluate(() => (window.hubHost.fail = {}));
        await page.click(remove);
        await waitFor(page, () => window.neltaTestHost.callsOf("account_delete").length === 2, null, "deleted");
        await emitTo(page, "nelta:auth", { ...SIGNED_IN, signedIn: false, email: null, plan: "", wordsLimit: 0 });
        await waitFor(page, () => document.getElementById("view").dataset.mode === "signin", null, "the card");
        await page.close();
    });

    test("the tab by keyboard: a ring on every control; Sign out works from the keyboard", async () => {
        const page = await settingsTab();
        await page.focus("[role=tab][aria-selected=true]");
        const seen = [];
        for (let i = 0; i < 40; i++) {
            await page.keyboard.press("Tab");
            const now = await focused(page);
            if (now.tag === "body") break;
            seen.push(now);
        }
        assert.ok(seen.length > 20, `many stops (${seen.length})`);
        const ringless = seen.filter((f) => !f.ring);
        assert.deepEqual(ringless, [], "every stop shows a focus ring");
        assert.equal(seen[0].text, "Sign out");
        await page.focus(".sign-out");
        await page.keyboard.press("Enter");
        await waitFor(page, () => window.neltaTestHost.callsOf("auth_sign_out").length === 1, null, "sign-out");
        await page.close();
    });
});
