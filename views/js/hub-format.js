// What the hub shows, as plain data: number, duration and time formats, the Home tab's tiles, the
// heat map's levels and the history lines. No DOM here, so every figure is testable in node.

export const TYPICAL_SILENT_WPM = 238;
export const HEAT_LEVELS = 4;

const MINUTE_MS = 60 * 1000;
const HOUR_MS = 60 * MINUTE_MS;
const DAY_MS = 24 * HOUR_MS;

// Making a formatter costs far more than using one, and Home formats a few hundred figures.
const formatters = new Map();
function formatter(kind, locale, make) {
    const key = `${kind}|${locale ?? ""}`;
    if (!formatters.has(key)) formatters.set(key, make());
    return formatters.get(key);
}

// Rounded to a whole number and grouped the way the user's locale groups digits.
export function formatNumber(value, locale) {
    const rounded = Math.round(Number(value) || 0);
    // Math.round(-0.4) is -0, which would print as "-0".
    const whole = formatter("whole", locale, () => new Intl.NumberFormat(locale, { maximumFractionDigits: 0 }));
    return whole.format(rounded === 0 ? 0 : rounded);
}

// One digit after the point, in the locale's notation ("1.5", "1,5").
export function formatTenths(value, locale) {
    const tenths = formatter("tenths", locale, () => new Intl.NumberFormat(locale, { minimumFractionDigits: 1, maximumFractionDigits: 1 }));
    return tenths.format(value);
}

// Makes the formatters ahead of need: the first one of a page costs tens of milliseconds, which
// can pass while the program is still answering.
export function prepareFormats(locale) {
    formatNumber(0, locale);
    formatTenths(0, locale);
    relativeTime(0, 2 * DAY_MS, locale);
}

// A duration given in minutes: "<1 min", "12 min", "2 h 6 min".
export function formatMinutes(minutes) {
    const m = Number(minutes) || 0;
    if (m < 1) return "<1 min";
    if (m < 60) return `${Math.round(m)} min`;
    let hours = Math.floor(m / 60);
    let rest = Math.round(m - hours * 60);
    // 119.7 minutes is two hours, not "1 h 60 min".
    if (rest === 60) {
        hours += 1;
        rest = 0;
    }
    return `${hours} h ${rest} min`;
}

// How long ago a read started: "just now", "5 min ago", "3 h ago", else the short date.
export function relativeTime(startedAt, now, locale) {
    const elapsed = now - startedAt;
    if (elapsed < MINUTE_MS) return "just now";
    if (elapsed < HOUR_MS) return `${Math.floor(elapsed / MINUTE_MS)} min ago`;
    if (elapsed < DAY_MS) return `${Math.round(elapsed / HOUR_MS)} h ago`;
    const date = formatter("date", locale, () => new Intl.DateTimeFormat(locale, { month: "short", day: "numeric" }));
    return date.format(new Date(startedAt));
}

const plural = (count, one, many, locale) => `${formatNumber(count, locale)} ${Math.round(count) === 1 ? one : many}`;

// What a number of words is about as long as.
export function sizeComparison(words, locale) {
    const w = Number(words) || 0;
    if (w >= 90000) return `about ${formatTenths(w / 90000, locale)} novels`;
    if (w >= 8000) return `about ${formatNumber(w / 8000, locale)} long-form features`;
    if (w >= 800) return `about ${formatNumber(w / 800, locale)} news articles`;
    if (w >= 200) return `about ${formatNumber(w / 200, locale)} emails`;
    return "a couple of emails";
}

// The four tiles of the Home tab. `mark` is "up", "down" or null, for the line's arrow and colour.
export function homeTiles(summary, locale) {
    const s = summary;
    let monthLine;
    let monthMark = null;
    if (s.monthChangePct !== null && s.monthChangePct !== undefined) {
        const pct = Number(s.monthChangePct);
        monthMark = pct >= 0 ? "up" : "down";
        monthLine = `${pct >= 0 ? "+" : ""}${formatNumber(pct, locale)}% this month`;
    } else {
        monthLine = `${formatNumber(s.monthWords, locale)} this month`;
    }

    const hasPace = s.avgWpm !== null && s.avgWpm !== undefined;
    const paceRatio = hasPace ? s.avgWpm / TYPICAL_SILENT_WPM : 0;
    let paceFoot = `Typical adult silent reading is ${TYPICAL_SILENT_WPM} wpm`;
    if (s.avgRate !== null && s.avgRate !== undefined) paceFoot += ` · you play at ${formatTenths(s.avgRate, locale)}×`;

    return [
        {
            key: "words",
            label: "Words read",
            value: formatNumber(s.totalWords, locale),
            lines: [
                { text: monthLine, mark: monthMark },
                { text: `${s.monthTier} reader`, mark: null },
            ],
            foot: sizeComparison(s.totalWords, locale),
        },
        {
            key: "pace",
            label: "Listening pace",
            value: hasPace ? `${formatNumber(s.avgWpm, locale)} wpm` : "—",
            lines: [
                hasPace
                    ? {
                          text: `${formatTenths(paceRatio, locale)}× a typical silent reader`,
                          mark: paceRatio >= 1 ? "up" : null,
                      }
                    : { text: "Reads of 5 s or more count", mark: null },
            ],
            foot: paceFoot,
        },
        {
            key: "time",
            label: "Eyes-off time",
            value: formatMinutes(s.totalMinutes),
            lines: [{ text: plural(s.totalReads, "read", "reads", locale), mark: null }],
            foot: "Time your eyes weren't on the screen",
        },
        {
            key: "streak",
            label: "Streak",
            value: plural(s.currentStreak, "day", "days", locale),
            lines: [
                {
                    text: `Longest ${formatNumber(s.longestStreak, locale)} · ${formatNumber(s.daysActive, locale)} active days`,
                    mark: null,
                },
            ],
            foot: s.currentStreak > 0 ? "Read something today to keep it going" : "Read once today to start one",
        },
    ];
}

// Each day's level from 0 (nothing read) to 4, relative to the busiest day shown.
export function heatLevels(heatmap) {
    const busiest = Math.max(1, ...heatmap.map((day) => Number(day.words) || 0));
    return heatmap.map((day) => {
        const words = Number(day.words) || 0;
        return words <= 0 ? 0 : Math.min(HEAT_LEVELS, Math.ceil((words / busiest) * HEAT_LEVELS));
    });
}

export const heatTooltip = (day, locale) => `${day.date}: ${formatNumber(day.words, locale)} words`;

// The 84 days in columns of seven, oldest column first, as received.
export function heatColumns(heatmap) {
    const columns = [];
    for (let i = 0; i < heatmap.length; i += 7) columns.push(heatmap.slice(i, i + 7));
    return columns;
}

// Each application's share of the most-read one, in per cent.
export function appShares(apps) {
    const most = Math.max(1, ...apps.map((app) => Number(app.words) || 0));
    return apps.map((app) => ({ ...app, percent: ((Number(app.words) || 0) / most) * 100 }));
}

// The line under a history item: "5 min ago · Firefox · 30 of 120 words · <1 min".
export function historyLine(item, now, locale) {
    const words = item.completed
        ? formatNumber(item.wordsReached, locale)
        : `${formatNumber(item.wordsReached, locale)} of ${formatNumber(item.words, locale)}`;
    return [
        relativeTime(item.startedAt, now, locale),
        item.sourceApp || "Unknown app",
        `${words} words`,
        formatMinutes(item.durationMs / MINUTE_MS),
    ].join(" · ");
}
