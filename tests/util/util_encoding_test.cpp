/*
 * Checks the text encodings and hashes against published vectors, hand-made edge cases and round
 * trips. Base64 in both alphabets, SHA-256, percent-encoding and the JSON nesting guard are each
 * called directly, with no shared fixture. Decoders are held to strict rules: malformed Base64
 * gives an empty optional, whereas percent-decoding never fails and leaves broken escapes as they
 * are. Inputs and results are byte strings, so NUL and ill-formed UTF-8 must pass through
 * unchanged.
 */
#include <gtest/gtest.h>

#include <string>

#include "util/encoding.h"
#include "util/json.h"
#include "util/random.h"

namespace nelta {
namespace {

// The lengths 0 to 6 meet each padding case. For "f", the bits 01100110 split into 011001 and 10
// filled up to 100000, which are 25 and 32, so "Zg", and two "=" complete the group of four.
TEST(UtilEncoding, Base64MatchesRfc4648Vectors) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(base64_encode(plain), encoded);
        EXPECT_EQ(base64_decode(encoded), plain) << encoded;
    }
}

TEST(UtilEncoding, Base64UrlUsesItsOwnAlphabetWithoutPadding) {
    struct Case {
        std::string bytes, standard, url;
    };
    // The first cases are chosen to hit the two characters in which the alphabets differ. FB FF
    // splits into 111110, 111111 and 111100, that is 62, 63 and 60: "+/8" in the standard alphabet
    // and "-_8" in the URL one.
    const Case cases[] = {
        {"\xFB\xFF", "+/8=", "-_8"},
        {"\xFB\xEF\xBE", "++++", "----"},
        {"\xFF\xFF\xFF", "////", "____"},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(c.bytes), c.standard);
        EXPECT_EQ(base64url_encode(c.bytes), c.url);
        EXPECT_EQ(base64url_decode(c.url), c.bytes) << c.url;
    }
    // Padded base64url is accepted as well, as long as the padding is right.
    EXPECT_EQ(base64url_decode("Zg=="), "f");
    EXPECT_EQ(base64url_decode("-_8="), "\xFB\xFF");
}

TEST(UtilEncoding, RoundTripsEveryByteValueAtEveryTailLength) {
    std::string all_bytes;
    for (int i = 0; i < 256; ++i) all_bytes += static_cast<char>(i);
    // Modulo 3 these lengths leave 1, 2, 0 and 1 bytes, so each kind of tail follows a long run of
    // varied bytes. 256 is the length that includes the byte 0xFF.
    for (std::size_t length : {253u, 254u, 255u, 256u}) {
        const std::string bytes = all_bytes.substr(0, length);
        EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes) << length;
        EXPECT_EQ(base64url_decode(base64url_encode(bytes)), bytes) << length;
    }
    // Short random inputs add different content on each run, beginning with the empty string.
    for (std::size_t length = 0; length < 40; ++length) {
        const std::string bytes = secure_random_bytes(length);
        EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes) << length;
        EXPECT_EQ(base64url_decode(base64url_encode(bytes)), bytes) << length;
    }
}

TEST(UtilEncoding, RejectsMalformedBase64) {
    // Strictness gives each byte string exactly one accepted standard encoding. In "Zh==" the "h"
    // is 33, or 100001, and its last four bits belong to no byte; they are not zero, so the text
    // is refused instead of being read as "f".
    const char* invalid_standard[] = {
        "Zg",        // padding missing
        "Zg=",       // padding short
        "Z===",      // too much padding
        "Zm9v!",     // foreign character
        "Zm 9v",     // white space
        "Zm9v\n",    // line break
        "Zg==Zg==",  // padding in the middle
        "=Zg=",      // padding first
        "-_8=",      // URL alphabet
        "Zh==",      // bits after the last byte are not zero
        "Zm9=",      // same, with one "="
        "Z",         // a lone sextet holds no byte
    };
    for (const char* text : invalid_standard) {
        EXPECT_EQ(base64_decode(text), std::nullopt) << text;
    }
    // Padding may be left out entirely here, but once present it must be complete, so "Zg=" fails
    // where "Zg" and "Zg==" pass. Non-zero spare bits are refused as in the standard form.
    const char* invalid_url[] = {"+/8", "Z", "Zg=", "Zg===", "Zh", "Zm9v*"};
    for (const char* text : invalid_url) {
        EXPECT_EQ(base64url_decode(text), std::nullopt) << text;
    }
}

TEST(UtilEncoding, Sha256MatchesKnownDigests) {
    EXPECT_EQ(sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const Sha256Digest digest = sha256_bytes("abc");
    // Pins the byte order of the raw digest: it starts with the first hex pair, ba, and ends with
    // the last, ad.
    EXPECT_EQ(digest.front(), 0xBA);
    EXPECT_EQ(digest.back(), 0xAD);
}

TEST(UtilEncoding, IncrementalSha256EqualsOneShotAndRestartsAfterFinish) {
    const std::string text = "The quick brown fox jumps over the lazy dog";
    Sha256Hasher hasher;
    // Feeds the 43 characters as six pieces of 7 and a last one of 1; `substr` shortens the final
    // piece by itself.
    for (std::size_t i = 0; i < text.size(); i += 7) hasher.update(text.substr(i, 7));
    EXPECT_EQ(hasher.finish(), sha256_bytes(text));
    // The same hasher is used again without a reset call. If `finish` kept the old state, this
    // digest would also cover the first text.
    hasher.update("abc");
    EXPECT_EQ(to_hex(hasher.finish()),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(UtilEncoding, PkceChallengeFromRfc7636Example) {
    // base64url(SHA-256(verifier)) is the S256 challenge; this pins both pieces together.
    const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
    const Sha256Digest digest = sha256_bytes(verifier);
    // Encodes the 32 raw digest bytes, not their hex form, which gives 43 characters without
    // padding. The cast is needed because the encoder takes characters and the digest holds
    // unsigned bytes.
    const std::string challenge = base64url_encode(
        std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
    EXPECT_EQ(challenge, "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(UtilEncoding, PercentEncodesEverythingButUnreservedCharacters) {
    // Escapes are made per byte with upper-case hex digits, so one two-byte letter becomes two
    // escapes. The string with a NUL needs its explicit length, or it would end at the first byte.
    const std::pair<std::string, std::string> cases[] = {
        {"AZaz09-._~", "AZaz09-._~"},
        {"a b", "a%20b"},
        {"/?&=+#", "%2F%3F%26%3D%2B%23"},
        {"*!'()", "%2A%21%27%28%29"},
        {"\u00E9", "%C3%A9"},
        {std::string("\0\x7F\xFF", 3), "%00%7F%FF"},
        {"nelta://auth?code=1", "nelta%3A%2F%2Fauth%3Fcode%3D1"},
        {"aZ09-._~", "aZ09-._~"},
        {"a b\n(c),&=?+/", "a%20b%0A%28c%29%2C%26%3D%3F%2B%2F"},  // a mailto subject or body
        {"\xE2\x80\xA6", "%E2%80%A6"},                            // each byte of "…"
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(percent_encode_strict(input), expected) << input;
    }
}

TEST(UtilEncoding, PercentDecodesEscapesKeepsBrokenOnesAndReadsPlusAsAsked) {
    struct Case {
        std::string text;
        PlusSign plus;
        std::string decoded;
    };
    // A percent sign without two hex digits after it is copied, and reading resumes at the very
    // next character. In "%%41%" the first "%" is kept, "%41" becomes "A" and the last "%" is
    // kept, giving "%A%".
    const Case cases[] = {
        {"a+b%20c", PlusSign::Space, "a b c"},  // query strings and form bodies
        {"a+b%20c", PlusSign::Plus, "a+b c"},   // URIs
        {"%2B+%2b", PlusSign::Space, "+ +"},    // an escaped "+" is always a plus
        {"%2F%2f%41", PlusSign::Plus, "//A"},
        {"%zz%4", PlusSign::Space, "%zz%4"},
        {"100%", PlusSign::Space, "100%"},
        {"%%41%", PlusSign::Plus, "%A%"},
        {"%4G%G4", PlusSign::Plus, "%4G%G4"},
        {"%C3%A9%FF%00", PlusSign::Space, std::string("\xC3\xA9\xFF\0", 4)},  // bytes, not text
        {"", PlusSign::Space, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(percent_decode(c.text, c.plus), c.decoded) << c.text;
    }
    std::string every_byte;
    for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
    // Both modes must agree here, because the encoder turns "+" into "%2B" and a space into "%20"
    // and so leaves no bare plus to interpret.
    for (const PlusSign plus : {PlusSign::Plus, PlusSign::Space}) {
        EXPECT_EQ(percent_decode(percent_encode_strict(every_byte), plus), every_byte);
    }
}

}  // namespace
}  // namespace nelta

namespace nelta {
namespace {

// Pins the limit at 256 levels, with 256 accepted and 257 refused. Brackets inside strings do not
// count, so the scan must follow quotes and backslashes: if an escaped quote ended the string, the
// 1000 braces after it would be counted as nesting.
TEST(JsonDepth, CountsNestingOutsideStringsOnly) {
    for (const auto& [text, within] : std::vector<std::pair<std::string, bool>>{
             {"{}", true},
             {std::string(256, '[') + std::string(256, ']'), true},
             {std::string(257, '[') + std::string(257, ']'), false},
             {"[\"" + std::string(1000, '[') + "\"]", true},         // brackets inside a string
             {"[\"\\\"" + std::string(1000, '{') + "\"]", true},   // after an escaped quote
             {"]]]]" + std::string(200, '['), true},                 // stray closers do not go negative
         }) {
        EXPECT_EQ(json_depth_within(text), within) << text.substr(0, 20);
    }
    // Very deep input must come back as a discarded value, with no exception and no exhausted
    // stack.
    EXPECT_TRUE(parse_json(std::string(100000, '[')).is_discarded());
    EXPECT_EQ(parse_json(R"({"a": [1, {"b": 2}]})")["a"][1]["b"], 2);
}

}  // namespace
}  // namespace nelta
