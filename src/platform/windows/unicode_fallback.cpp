// The character-database parts of util/unicode.h without ICU: Windows offers ICU only from
// Windows 10 1903 on, and Wine not at all. Tables generated from ICU (unicode_tables.inc) give the
// same answers as the Linux build; the shared unicode tests hold both to one table of cases.
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "util/unicode.h"

namespace nelta {
namespace {

struct CodePointRange {
    char32_t first;
    char32_t last;
};

// Code points first, first + stride, ... up to last lower-case to themselves plus delta.
struct CaseMappingRun {
    char32_t first;
    char32_t last;
    int stride;
    int delta;
};

#include "platform/windows/unicode_tables.inc"

bool in_ranges(std::span<const CodePointRange> ranges, char32_t c) {
    const auto it = std::upper_bound(ranges.begin(), ranges.end(), c,
                                     [](char32_t v, const CodePointRange& r) { return v < r.first; });
    return it != ranges.begin() && c <= std::prev(it)->last;
}

char32_t simple_lower(char32_t c) {
    const std::span<const CaseMappingRun> runs(kLowerCaseRuns);
    const auto it = std::upper_bound(runs.begin(), runs.end(), c,
                                     [](char32_t v, const CaseMappingRun& r) { return v < r.first; });
    if (it == runs.begin()) return c;
    const CaseMappingRun& run = *std::prev(it);
    if (c > run.last || (c - run.first) % static_cast<char32_t>(run.stride) != 0) return c;
    return static_cast<char32_t>(static_cast<int64_t>(c) + run.delta);
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool is_cased(char32_t c) { return in_ranges(kCased, c); }
bool is_case_ignorable(char32_t c) { return in_ranges(kCaseIgnorable, c); }

// The Final_Sigma condition: a cased letter before (case-ignorable characters between) and none
// after.
bool is_final_sigma(const std::vector<char32_t>& text, size_t at) {
    size_t before = at;
    bool cased_before = false;
    while (before > 0) {
        const char32_t c = text[--before];
        if (is_case_ignorable(c)) continue;
        cased_before = is_cased(c);
        break;
    }
    if (!cased_before) return false;
    for (size_t after = at + 1; after < text.size(); ++after) {
        if (is_case_ignorable(text[after])) continue;
        return !is_cased(text[after]);
    }
    return true;
}

}  // namespace

std::string to_lower_full(std::string_view text) {
    std::vector<char32_t> scalars;
    std::vector<size_t> starts;  // each scalar's first byte, and the end
    scalars.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) {
        starts.push_back(pos);
        scalars.push_back(decode_utf8(text, pos));
    }
    starts.push_back(text.size());

    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < scalars.size(); ++i) {
        const char32_t c = scalars[i];
        const std::string_view bytes = text.substr(starts[i], starts[i + 1] - starts[i]);
        if (c == kReplacementCharacter) {
            // Ill-formed bytes pass through untouched, as ICU leaves them.
            out += bytes;
        } else if (c == 0x130) {
            // The one unconditional mapping that grows: capital I with dot above keeps its dot.
            out += "i\u0307";
        } else if (c == 0x3A3) {
            append_utf8(out, is_final_sigma(scalars, i) ? 0x3C2 : 0x3C3);
        } else {
            append_utf8(out, simple_lower(c));
        }
    }
    return out;
}

bool is_punctuation(char32_t code_point) { return in_ranges(kPunctuation, code_point); }

bool is_lower_case_letter(char32_t code_point) { return in_ranges(kLowerCaseLetters, code_point); }

}  // namespace nelta
