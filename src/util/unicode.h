// Unicode helpers over UTF-8 text: the White_Space trim set, scalar and UTF-16 counts, full
// lower-casing, and ASCII-only case folding for protocol tokens. Ill-formed input never fails: each
// maximal ill-formed subsequence counts as one U+FFFD, which is what a UTF-8 to UTF-16 conversion
// with replacement produces.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nelta {

// True for the Unicode White_Space property, exactly (so U+200B and U+FEFF are not white space).
bool is_white_space(char32_t code_point);

// Removes leading and trailing White_Space characters; inner characters are kept.
std::string trim_white_space(std::string_view text);

// Number of Unicode scalar values ("characters" in user-facing limits).
std::size_t scalar_count(std::string_view text);

// Number of UTF-16 code units, the unit in which the views count offsets and lengths.
std::size_t utf16_length(std::string_view text);

// Full (possibly length-changing) lower-casing with the root locale's rules, via ICU.
std::string to_lower_full(std::string_view text);

// "A" to "Z" become "a" to "z"; every other byte, those of UTF-8 sequences included, stays.
// For tokens whose case rules are ASCII's whatever the process locale is: schemes, header
// names, language tags, system names. Text a user reads or types takes to_lower_full.
char ascii_lower(char c);
std::string ascii_lower(std::string_view text);
// Whether the two are equal once both are ascii_lower-ed.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

}  // namespace nelta
