#include <gtest/gtest.h>
#include <unicode/uloc.h>

#include <string>

#include "util/unicode.h"

namespace nelta {
namespace {

struct TrimCase {
    const char* name;
    std::string input;
    std::string expected;
};

TEST(UtilUnicode, TrimRemovesExactlyTheWhiteSpaceSet) {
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

struct CountCase {
    const char* name;
    std::string text;
    std::size_t scalars;
    std::size_t utf16_units;
    bool valid;
};

TEST(UtilUnicode, CountsScalarsAndUtf16UnitsAndValidates) {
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
    const std::pair<std::string, std::string> cases[] = {
        {"User@Example.COM", "user@example.com"},
        {"\u00C0\u00C9\u00CE", "\u00E0\u00E9\u00EE"},
        {"\u0130", "i\u0307"},                         // grows: one scalar becomes two
        {"\u0391\u03A3", "\u03B1\u03C2"},              // final sigma
        {"\u03A3\u0391", "\u03C3\u03B1"},              // non-final sigma
        {"\u1E9E", "\u00DF"},                          // capital sharp s
        {"\u0414\u041E\u041C", "\u0434\u043E\u043C"},  // Cyrillic
        {"", ""},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(to_lower_full(input), expected) << input;
    }
}

TEST(UtilUnicode, AsciiLowerCasingTouchesOnlyTheLettersAToZ) {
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

TEST(UtilUnicode, LowerCasingIgnoresTheProcessDefaultLocale) {
    // Under Turkish rules "I" lower-cases to dotless "ı"; addresses must compare the same
    // whatever locale the user runs.
    const std::string previous = uloc_getDefault();
    UErrorCode status = U_ZERO_ERROR;
    uloc_setDefault("tr_TR", &status);
    ASSERT_TRUE(U_SUCCESS(status));
    const std::string lowered = to_lower_full("ILIK");
    uloc_setDefault(previous.c_str(), &status);
    EXPECT_EQ(lowered, "ilik");
}

}  // namespace
}  // namespace nelta
