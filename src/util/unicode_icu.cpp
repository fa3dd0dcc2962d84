// The character-database parts of util/unicode.h, through ICU.
#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utypes.h>

#include <cstdint>
#include <memory>

#include "util/unicode.h"

namespace nelta {
namespace {

struct CaseMapCloser {
    void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

}  // namespace

std::string to_lower_full(std::string_view text) {
    if (text.empty()) return {};
    UErrorCode status = U_ZERO_ERROR;
    // "" is ICU's root locale; a null locale would pick up the process's default (e.g. Turkish
    // rules for "I"), which must not change how e-mail addresses compare.
    std::unique_ptr<UCaseMap, CaseMapCloser> map(ucasemap_open("", 0, &status));
    if (U_FAILURE(status) || !map) return std::string(text);

    // ICU's lengths are int32_t; larger inputs are not real-world text for this program.
    if (text.size() > static_cast<std::size_t>(INT32_MAX / 3)) return std::string(text);
    const auto source_length = static_cast<int32_t>(text.size());

    // Lower-casing can grow the text (U+0130 becomes "i" + U+0307), so size once, retry once.
    std::string out(text.size() + text.size() / 2 + 8, '\0');
    int32_t needed = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                          text.data(), source_length, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        status = U_ZERO_ERROR;
        out.assign(static_cast<std::size_t>(needed), '\0');
        needed = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                      text.data(), source_length, &status);
    }
    if (U_FAILURE(status)) return std::string(text);
    out.resize(static_cast<std::size_t>(needed));
    return out;
}

bool is_punctuation(char32_t code_point) { return u_ispunct(static_cast<UChar32>(code_point)); }

bool is_lower_case_letter(char32_t code_point) {
    return u_charType(static_cast<UChar32>(code_point)) == U_LOWERCASE_LETTER;
}

}  // namespace nelta
