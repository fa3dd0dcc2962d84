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

// U+FFFD, what an ill-formed sequence stands for.
inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// The scalar value starting at `pos`, which moves past it; an ill-formed sequence (its maximal
// subpart) reads as U+FFFD. `pos` must be inside the text.
char32_t decode_utf8(std::string_view text, std::size_t& pos);
// The text with each ill-formed sequence replaced by U+FFFD; well-formed text is returned as is.
std::string to_valid_utf8(std::string_view text);

// The parts that need the Unicode character database: ICU where the system has it, tables of our
// own where it does not, with the same results.
//
// Full (possibly length-changing) lower-casing with the root locale's rules.
std::string to_lower_full(std::string_view text);
// General category P (connector, dash, open, close, initial, final or other punctuation).
bool is_punctuation(char32_t code_point);
// General category Ll (lower-case letter).
bool is_lower_case_letter(char32_t code_point);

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
