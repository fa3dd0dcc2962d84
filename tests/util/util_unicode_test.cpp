/*
 * Pins the Unicode helpers with tables of input and expected output: trimming, counting and
 * validation, lower-casing, decoding and character classes. Strings are UTF-8 bytes and may be
 * ill-formed; the helpers must then count, replace or keep the bad bytes in a fixed way instead of
 * failing. Counting and decoding are tested on the same kinds of broken sequence, and both treat
 * one such sequence as one unit. Each table runs in a single test, and the case name or input is
 * printed on a mismatch.
 */
#include <gtest/gtest.h>

#include <string>

#include "util/unicode.h"

namespace nelta {
namespace {

// `name` describes the case in failure messages, where the white space in `input` would be hard to
// see.
struct TrimCase {
    const char* name;
    std::string input;
    std::string expected;
};

TEST(UtilUnicode, TrimRemovesExactlyTheWhiteSpaceSet) {
    // Trimming must compare whole characters, not bytes. U+3000 is E3 80 80, so the trailing E3 80
    // in the last case is just part of it and stays. Zero width space and byte order mark are
    // invisible, yet they are not in the set.
    const TrimCase cases[] = {
        {"ascii spaces", "  hi  ", "hi"},
        {"C0 controls in the set", "\t\n\v\f\rhi\r\n", "hi"},
        {"no-break space", "\u00A0hi\u00A0", "hi"},
        {"ideographic space", "\u3000hi\u3000", "hi"},
        {"every other member",
         "\u0085\u1680\u2000\u2005\u200A\u2028\u2029\u202F\u205Fhi"
         "\u0085\u1680\u2000\u2005\u200A\u2028\u2029\u202F\u205F",
         "hi"},
        {"zero width space is not white space", "\u200Bhi\u200B", "\u200Bhi\u200B"},
        {"byte order mark is not white space", "\uFEFFhi\uFEFF", "\uFEFFhi\uFEFF"},
        {"other controls are not white space", "\x1Fhi\x7F", "\x1Fhi\x7F"},
        {"inner white space kept", " a \u00A0 b ", "a \u00A0 b"},
        {"only white space", " \t\u3000\u00A0\n", ""},
        {"empty", "", ""},
        {"multi-byte letter next to trimmed space", "\u3000\u00E9t\u00E9\u3000", "\u00E9t\u00E9"},
        {"ill-formed bytes are kept", " \xFFhi\xE3\x80 ", "\xFFhi\xE3\x80"},
        {"truncated white space is not white space", "hi\xE3\x80", "hi\xE3\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim_white_space(c.input), c.expected) << c.name;
    }
}

// `scalars` and `utf16_units` differ when a character lies beyond U+FFFF, because UTF-16 needs two
// units for it. Both counts are defined for ill-formed text as well, where `valid` is false.
struct CountCase {
    const char* name;
    std::string text;
    std::size_t scalars;
    std::size_t utf16_units;
    bool valid;
};

TEST(UtilUnicode, CountsScalarsAndUtf16UnitsAndValidates) {
    // In "mixed" the letters a, é, e, the accent and the emoji are 5 scalars, and the emoji's
    // surrogate pair makes 6 units. E2 82 is a valid beginning cut short and counts once, while C0
    // can begin nothing, so C0 AF counts twice. The literal "a\xFF" is split from "b" because b is
    // a hex digit and would join the escape.
    const CountCase cases[] = {
        {"empty", "", 0, 0, true},
        {"ascii", "abc", 3, 3, true},
        {"two-byte letter", "\u00E9", 1, 1, true},
        {"letter plus combining accent", "e\u0301", 2, 2, true},
        {"CJK", "\u4E2D\u6587", 2, 2, true},
        {"emoji outside the BMP", "\U0001F600", 1, 2, true},
        {"emoji with skin tone modifier", "\U0001F44D\U0001F3FD", 2, 4, true},
        {"mixed", "a\u00E9\U0001F600e\u0301", 5, 6, true},
        {"lone continuation byte", "\x80", 1, 1, false},
        {"truncated three-byte sequence counts once", "\xE2\x82", 1, 1, false},
        {"overlong slash", "\xC0\xAF", 2, 2, false},
        {"encoded surrogate", "\xED\xA0\x80", 3, 3, false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", 4, 4, false},
        {"ill-formed byte between letters",
         "a\xFF"
         "b",
         3, 3, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scalar_count(c.text), c.scalars) << c.name;
        EXPECT_EQ(utf16_length(c.text), c.utf16_units) << c.name;
        EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.name;
    }
}

TEST(UtilUnicode, LowerCasesWithFullRootLocaleMappings) {
    // Mappings may change the length and depend on context. U+0130 becomes "i" plus a combining
    // dot, and a capital sigma becomes U+03C2 at the end of a word but U+03C3 before another
    // letter. A table that maps one character to one character could not give these results.
    const std::pair<std::string, std::string> cases[] = {
        {"User@Example.COM", "user@example.com"},
        {"\u00C0\u00C9\u00CE", "\u00E0\u00E9\u00EE"},
        {"\u0130", "i\u0307"},                         // grows: one scalar becomes two
        {"\u0391\u03A3", "\u03B1\u03C2"},              // final sigma
        {"\u03A3\u0391", "\u03C3\u03B1"},              // non-final sigma
        {"\u1E9E", "\u00DF"},                          // capital sharp s
        {"\u0414\u041E\u041C", "\u0434\u043E\u043C"},  // Cyrillic
        {"\u2126\u212A\u212B", "\u03C9k\u00E5"},       // ohm, kelvin and angstrom signs
        {"\u13A0\u10A0\u0531", "\uAB70\u2D00\u0561"},  // Cherokee, Georgian, Armenian
        {"\U00010400\U0001E900", "\U00010428\U0001E922"},  // beyond the BMP
        {"\u01C5\u1F88", "\u01C6\u1F80"},                // title-case letters
        {"", ""},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(to_lower_full(input), expected) << input;
    }
}

TEST(UtilUnicode, AsciiLowerCasingTouchesOnlyTheLettersAToZ) {
    // Bytes outside A to Z must pass through, including those of accented capitals. "@" and "["
    // stand just outside the upper-case range and "`" and "{" just outside the lower-case one, so
    // a range check that is off by one fails here.
    const std::pair<std::string, std::string> cases[] = {
        {"NELTA://Auth", "nelta://auth"},
        {"Linux S256 EN-us", "linux s256 en-us"},
        {"@[`{", "@[`{"},  // the neighbours of "A", "Z", "a" and "z"
        {"\u00C0\u00C9\u0130", "\u00C0\u00C9\u0130"},
        {"", ""},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(ascii_lower(input), expected) << input;
    }
    // Comparing with the 0x20 bit ignored is not enough: "[" is 5B and "{" is 7B, and they would
    // match. The same goes for É and é, whose last bytes are 89 and A9. The bit may be ignored
    // just for letters.
    const struct {
        const char* a;
        const char* b;
        bool equal;
    } comparisons[] = {
        {"Content-Type", "content-TYPE", true},
        {"Bearer ", "bEARER ", true},
        {"abc", "abcd", false},
        {"[", "{", false},  // differ by the case bit, but are not letters
        {"@", "`", false},
        {"\u00C9", "\u00E9", false},
    };
    for (const auto& c : comparisons) {
        EXPECT_EQ(equals_ignoring_ascii_case(c.a, c.b), c.equal) << c.a << " " << c.b;
    }
}

TEST(UtilUnicode, DecodesScalarsAndReplacesIllFormedSequences) {
    // `scalars` is the expected result of decoding step by step and `valid` the same text written
    // back as UTF-8. ED A0 80 would encode a surrogate; A0 is not allowed after ED, so each of the
    // three bytes gets its own U+FFFD.
    const struct {
        const char* name;
        std::string input;
        std::u32string scalars;
        std::string valid;
    } cases[] = {
        {"ascii", "ab", U"ab", "ab"},
        {"two, three and four bytes", "\u00E9\u20AC\U0001F600", U"\u00E9\u20AC\U0001F600",
         "\u00E9\u20AC\U0001F600"},
        {"lone continuation byte", "a\x80" "b", U"a\uFFFDb", "a\uFFFDb"},
        {"truncated sequence is one replacement", "a\xE2\x82", U"a\uFFFD", "a\uFFFD"},
        {"overlong form: each byte", "\xC0\xAF", U"\uFFFD\uFFFD", "\uFFFD\uFFFD"},
        {"surrogate: lead, then each trail", "\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD",
         "\uFFFD\uFFFD\uFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD",
         "\uFFFD\uFFFD\uFFFD\uFFFD"},
    };
    for (const auto& c : cases) {
        std::u32string decoded;
        // The loop has no step of its own: `decode_utf8` moves `pos` past what it has read. It
        // must advance by at least one byte even on ill-formed input, or the loop would not end.
        for (size_t pos = 0; pos < c.input.size();) decoded += decode_utf8(c.input, pos);
        EXPECT_EQ(decoded, c.scalars) << c.name;
        EXPECT_EQ(to_valid_utf8(c.input), c.valid) << c.name;
    }
}

// Symbols are not punctuation: "$", "+", "^" and "|" belong to the symbol categories, unlike "_"
// and "-". Lower case means the category Ll alone, so U+00AA, a letter of category Lo, and the
// title-case U+01C5 are both refused.
TEST(UtilUnicode, ClassifiesPunctuationAndLowerCaseLettersByGeneralCategory) {
    const struct {
        char32_t code_point;
        bool punctuation;
        bool lower_case;
    } cases[] = {
        {U'a', false, true},          {U'A', false, false},         {U'0', false, false},
        {U'.', true, false},          {U',', true, false},          {U'_', true, false},
        {U'(', true, false},          {U'"', true, false},          {U'-', true, false},
        {U'$', false, false},         {U'+', false, false},         {U'^', false, false},
        {U'|', false, false},         {U' ', false, false},         {0x00AA, false, false},
        {0x00AB, true, false},        {0x00B5, false, true},        {0x00BF, true, false},
        {0x00DF, false, true},        {0x00E9, false, true},        {0x00C9, false, false},
        {0x0138, false, true},        {0x01C5, false, false},       {0x03C2, false, true},
        {0x0434, false, true},        {0x055E, true, false},        {0x05BE, true, false},
        {0x060C, true, false},        {0x2014, true, false},        {0x2018, true, false},
        {0x201D, true, false},        {0x2026, true, false},        {0x20AC, false, false},
        {0x3001, true, false},        {0x300C, true, false},        {0xFF01, true, false},
        {0xFF41, false, true},        {0x1D41A, false, true},       {0x1F600, false, false},
        {0x10FFFF, false, false},     {0xFFFD, false, false},       {0xA78C, false, true},
    };
    for (const auto& c : cases) {
        // The conversion to an integer makes the message show the code point as a hex number;
        // C++20 streams do not accept a `char32_t`.
        EXPECT_EQ(is_punctuation(c.code_point), c.punctuation) << std::hex << uint32_t{c.code_point};
        EXPECT_EQ(is_lower_case_letter(c.code_point), c.lower_case)
            << std::hex << uint32_t{c.code_point};
    }
}

}  // namespace
}  // namespace nelta
