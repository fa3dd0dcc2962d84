/*
 * Works out which week a moment falls in, which plan is in force, how many words it allows and how
 * many words a text holds. Nothing is kept between calls, and the current time is passed in as
 * seconds. The plan string from effective_plan is what words_limit expects, and an end date in
 * text form is read through parse_iso_time.
 */
#include "server/meter.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include "util/unicode.h"

namespace nelta::server {
namespace {

// A word is counted at each step from white space to anything else, so two spaces in a row add
// nothing.
int64_t count_white_space_words(std::string_view text) {
    int64_t words = 0;
    bool in_word = false;
    size_t i = 0;
    while (i < text.size()) {
        // Decode one UTF-8 sequence; ill-formed bytes count as word characters.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        char32_t cp = c;
        size_t len = 1;
        // The lead byte gives the length. The bounds tests keep a sequence cut off at the end of
        // the text from being read past it; it is taken as a shorter one.
        if (c >= 0xF0 && i + 3 < text.size()) {
            len = 4;
            cp = (c & 0x07) << 18 | (text[i + 1] & 0x3F) << 12 | (text[i + 2] & 0x3F) << 6 |
                 (text[i + 3] & 0x3F);
        } else if (c >= 0xE0 && i + 2 < text.size()) {
            len = 3;
            cp = (c & 0x0F) << 12 | (text[i + 1] & 0x3F) << 6 | (text[i + 2] & 0x3F);
        } else if (c >= 0xC0 && i + 1 < text.size()) {
            len = 2;
            cp = (c & 0x1F) << 6 | (text[i + 1] & 0x3F);
        }
        const bool space = is_white_space(cp);
        if (!space && !in_word) ++words;
        in_word = !space;
        i += len;
    }
    return words;
}

}  // namespace

int64_t week_start(int64_t now) {
    using namespace std::chrono;
    // floor rounds down for times before 1970 as well, where a plain cast would round towards
    // zero.
    const sys_days day = floor<days>(sys_seconds{seconds{now}});
    const weekday wd{day};
    // Weekday subtraction wraps round, so Sunday gives 6 and not -1. For now = 0, a Thursday, it
    // gives 3 and the week starts at -259200.
    const auto since_monday = (wd - Monday).count();  // 0..6
    return duration_cast<seconds>((day - days{since_monday}).time_since_epoch()).count();
}

std::string effective_plan(const std::string& plan, const std::optional<std::string>& pro_until,
                           int64_t now) {
    if (plan != "pro") return "free";
    if (!pro_until) return "pro";
    // An end that cannot be read counts as passed. A bare date means its midnight, so the plan
    // ends as that day begins.
    const auto until = parse_iso_time(*pro_until);
    return until && *until > now ? "pro" : "free";
}

int64_t words_limit(const std::string& effective) {
    return effective == "pro" ? kProWordsPerWeek : kFreeWordsPerWeek;
}

int64_t count_words(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> words(
        icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
    // Without the break rules, white space still separates words; it never counts fewer.
    if (U_FAILURE(status)) return count_white_space_words(text);
    // The iterator refers to this string rather than copying it, so it must stay unchanged until
    // the loop is done.
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    words->setText(unicode);
    int64_t count = 0;
    // Segments of letters, digits, kana or ideographs are words; spaces and punctuation are not.
    for (int32_t end = words->next(); end != icu::BreakIterator::DONE; end = words->next()) {
        // The status belongs to the segment that ends at this boundary. "Hi, you!" splits into
        // five segments, of which two count.
        if (words->getRuleStatus() >= UBRK_WORD_NONE_LIMIT) ++count;
    }
    return count;
}

std::string iso_time(int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buffer;
}

std::optional<int64_t> parse_iso_time(std::string_view text) {
    int y, mo, d, h = 0, mi = 0, s = 0;
    const std::string copy(text);
    int consumed = 0;
    // The full form is tried first. The second try takes a bare date, whose time stays at the
    // zeros set above.
    if (std::sscanf(copy.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &consumed) <
            6 &&
        std::sscanf(copy.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &consumed) < 3) {
        return std::nullopt;
    }
    using namespace std::chrono;
    const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // ok() refuses days such as 30 February. Second 60 is let through for leap seconds and runs on
    // into the next minute.
    if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
    return duration_cast<seconds>(sys_days{ymd}.time_since_epoch()).count() + h * 3600 + mi * 60 + s;
}

Json meter_json(int64_t used, int64_t limit) { return Json{{"used", used}, {"limit", limit}}; }

}  // namespace nelta::server
