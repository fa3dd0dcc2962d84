// The hub's figures: number, duration and time formats, the tiles, heat levels and history lines.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import {
    appShares,
    formatMinutes,
    formatNumber,
    heatColumns,
    heatLevels,
    historyLine,
    homeTiles,
    relativeTime,
    sizeComparison,
} from "../../../views/js/hub-format.js";

const EN = "en-US";
const MIN = 60 * 1000;
const HOUR = 60 * MIN;

const SUMMARY = {
    totalWords: 12345,
    totalReads: 1,
    totalMinutes: 125.6,
    monthWords: 800,
    prevMonthWords: 0,
    monthChangePct: null,
    monthTier: "Light",
    avgWpm: 250.4,
    avgRate: 1.25,
    currentStreak: 1,
    longestStreak: 4,
    daysActive: 9,
    heatmap: [],
    apps: [],
    today: "2026-12-15",
};

const tile = (summary, key) => homeTiles({ ...SUMMARY, ...summary }, EN).find((t) => t.key === key);

describe("formats", () => {
    test("numbers are rounded and grouped by locale", () => {
        for (const [value, locale, shown] of [
            [1234567.6, EN, "1,234,568"],
            [1234567.4, "de-DE", "1.234.567"],
            [-12.4, EN, "-12"],
            [-0.4, EN, "0"],
            [0, EN, "0"],
            [null, EN, "0"],
        ]) {
            assert.equal(formatNumber(value, locale), shown, `${value} ${locale}`);
        }
    });

    test("durations in minutes", () => {
        for (const [minutes, shown] of [
            [0, "<1 min"],
            [0.5, "<1 min"],
            [0.99, "<1 min"],
            [1, "1 min"],
            [12.4, "12 min"],
            [59.4, "59 min"],
            [60, "1 h 0 min"],
            [125.6, "2 h 6 min"],
            [119.7, "2 h 0 min"],
            [600, "10 h 0 min"],
        ]) {
            assert.equal(formatMinutes(minutes), shown, String(minutes));
        }
    });

    test("relative times: just now, minutes, rounded hours, then the short date", () => {
        const now = new Date(2026, 11, 15, 18, 0, 0).getTime();
        for (const [ago, shown] of [
            [0, "just now"],
            [59 * 1000, "just now"],
            [MIN, "1 min ago"],
            [59 * MIN + 59 * 1000, "59 min ago"],
            [HOUR, "1 h ago"],
            [2.5 * HOUR, "3 h ago"],
            [23 * HOUR + 59 * MIN, "24 h ago"],
            [24 * HOUR, "Dec 14"],
            [40 * 24 * HOUR, "Nov 5"],
        ]) {
            assert.equal(relativeTime(now - ago, now, EN), shown, `${ago} ms`);
        }
    });

    test("size comparison of the words read", () => {
        for (const [words, shown] of [
            [0, "a couple of emails"],
            [199, "a couple of emails"],
            [200, "about 1 emails"],
            [799, "about 4 emails"],
            [800, "about 1 news articles"],
            [7999, "about 10 news articles"],
            [8000, "about 1 long-form features"],
            [89999, "about 11 long-form features"],
            [90000, "about 1.0 novels"],
            [250000, "about 2.8 novels"],
        ]) {
            assert.equal(sizeComparison(words, EN), shown, String(words));
        }
    });
});

describe("tiles", () => {
    test("month change: signed, rounded, marked; without one, this month's words", () => {
        for (const [pct, text, mark] of [
            [-12.4, "-12% this month", "down"],
            [0, "+0% this month", "up"],
            [37.5, "+38% this month", "up"],
            [null, "800 this month", null],
        ]) {
            const [line, tier] = tile({ monthChangePct: pct }, "words").lines;
            assert.deepEqual(line, { text, mark }, String(pct));
            assert.equal(tier.text, "Light reader");
        }
        assert.equal(tile({}, "words").value, "12,345");
        assert.equal(tile({}, "words").foot, "about 2 long-form features");
    });

    test("pace against a typical silent reader, and without enough long reads", () => {
        const pace = tile({}, "pace");
        assert.equal(pace.value, "250 wpm");
        assert.deepEqual(pace.lines, [{ text: "1.1× a typical silent reader", mark: "up" }]);
        assert.equal(pace.foot, "Typical adult silent reading is 238 wpm · you play at 1.3×");

        const slow = tile({ avgWpm: 119, avgRate: null }, "pace");
        assert.deepEqual(slow.lines, [{ text: "0.5× a typical silent reader", mark: null }]);
        assert.equal(slow.foot, "Typical adult silent reading is 238 wpm");

        const none = tile({ avgWpm: null, avgRate: null }, "pace");
        assert.equal(none.value, "—");
        assert.deepEqual(none.lines, [{ text: "Reads of 5 s or more count", mark: null }]);
    });

    test("eyes-off time and streak, singular and plural", () => {
        assert.equal(tile({}, "time").value, "2 h 6 min");
        assert.equal(tile({}, "time").lines[0].text, "1 read");
        assert.equal(tile({ totalReads: 1200 }, "time").lines[0].text, "1,200 reads");
        assert.equal(tile({ totalMinutes: 0.5 }, "time").value, "<1 min");

        const going = tile({}, "streak");
        assert.equal(going.value, "1 day");
        assert.equal(going.lines[0].text, "Longest 4 · 9 active days");
        assert.equal(going.foot, "Read something today to keep it going");
        const none = tile({ currentStreak: 0 }, "streak");
        assert.equal(none.value, "0 days");
        assert.equal(none.foot, "Read once today to start one");
    });
});

describe("heat map, apps and history", () => {
    test("levels relative to the busiest day", () => {
        const days = [100, 26, 1, 0, 50, 75, 51].map((words, i) => ({ date: `2026-12-0${i + 1}`, words }));
        assert.deepEqual(heatLevels(days), [4, 2, 1, 0, 2, 3, 3]);
        assert.deepEqual(heatLevels(days.map((d) => ({ ...d, words: 0 }))), [0, 0, 0, 0, 0, 0, 0]);
        // A busiest day below one word still divides by one.
        assert.deepEqual(heatLevels([{ date: "x", words: 0.5 }]), [2]);
    });

    test("84 days make 12 columns of 7, oldest first", () => {
        const days = Array.from({ length: 84 }, (_, i) => ({ date: String(i), words: i }));
        const columns = heatColumns(days);
        assert.equal(columns.length, 12);
        assert.ok(columns.every((c) => c.length === 7));
        assert.equal(columns[0][0].date, "0");
        assert.equal(columns[11][6].date, "83");
    });

    test("app bars are relative to the most-read app", () => {
        assert.deepEqual(
            appShares([{ app: "A", words: 200, reads: 2 }, { app: "B", words: 50, reads: 1 }]).map((a) => a.percent),
            [100, 25],
        );
        assert.deepEqual(appShares([{ app: "A", words: 0, reads: 1 }]).map((a) => a.percent), [0]);
    });

    test("history lines", () => {
        const now = Date.UTC(2026, 11, 15, 12);
        const item = { startedAt: now - 5 * MIN, sourceApp: "Firefox", words: 120, wordsReached: 30, durationMs: 20000, completed: false };
        assert.equal(historyLine(item, now, EN), "5 min ago · Firefox · 30 of 120 words · <1 min");
        assert.equal(
            historyLine({ ...item, completed: true, wordsReached: 1200, words: 1200, sourceApp: null, durationMs: 7.6 * MIN }, now, EN),
            "5 min ago · Unknown app · 1,200 words · 8 min",
        );
        assert.equal(historyLine({ ...item, sourceApp: "" }, now, EN).split(" · ")[1], "Unknown app");
    });
});
