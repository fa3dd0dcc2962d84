// The translator's small parts: which of the product's languages a mode stands for, what a mode
// file's analyser is, how an analyser's output counts, and what text the pipeline is given.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "server/translator.h"

namespace nelta::server {
namespace {

// Feeds tables of small inputs to the translator's text functions, then builds a Translator over a
// temporary directory of mode files. pair_list writes pairs as one string in the order given, so a
// row such as "sr>en hr>en bs>en" fixes their number, order and direction, and an empty string
// means no pair. The directory test uses the same notation for the pairs found through the files'
// names.
std::string pair_list(const std::vector<TranslationPair>& pairs) {
    std::string out;
    for (const auto& p : pairs) out += (out.empty() ? "" : " ") + p.from + ">" + p.to;
    return out;
}

TEST(TranslatorUnits, ModeNamesMapToTheProductsLanguages) {
    // hbs-eng gives three pairs because its one source stands for sr, hr and bs alike. In the
    // other direction the suffix has to pick one: eng-hbs_SR is en>sr, plain eng-hbs is nothing.
    const std::pair<const char*, const char*> cases[] = {
        {"eng-spa", "en>es"},      {"spa-eng", "es>en"},          {"cat-eng", "ca>en"},
        {"en-gl", "en>gl"},        {"gl-en", "gl>en"},            {"eu-en", "eu>en"},
        {"isl-eng", "is>en"},      {"mkd-eng", "mk>en"},          {"eng-hbs_SR", "en>sr"},
        {"eng-hbs_HR", "en>hr"},   {"eng-hbs_BS", "en>bs"},       {"hbs-eng", "sr>en hr>en bs>en"},
        // A mixture of standards, dialect variants, languages the product lacks, tool modes.
        {"eng-hbs", ""},           {"eng-cat_valencia", ""},      {"spa-eng_US", ""},
        {"en-eo", ""},             {"eo-en", ""},                 {"en-eo-bytecode", ""},
        {"Cyrl-Latn", ""},         {"eng", ""},                   {"", ""},
    };
    for (const auto& [mode, expected] : cases) EXPECT_EQ(pair_list(pairs_of_mode(mode)), expected) << mode;
    // pair_list leaves out the mode name, so the table above can't catch a wrong one.
    EXPECT_EQ(pairs_of_mode("eng-spa").front().mode, "eng-spa");
}

TEST(TranslatorUnits, OnlyAPlainAnalyserCommandIsTakenFromAModeFile) {
    const auto analyser = analyser_of_mode_file(
        "lt-proc -w '/usr/share/apertium/apertium-hbs-eng/hbs-eng.automorf.bin' | cg-proc -w -1\n");
    ASSERT_TRUE(analyser);
    EXPECT_EQ(analyser->flags, std::vector<std::string>{"-w"});
    EXPECT_EQ(analyser->path, "/usr/share/apertium/apertium-hbs-eng/hbs-eng.automorf.bin");
    EXPECT_TRUE(analyser_of_mode_file("lt-proc '/a/eng-spa.automorf.bin'\n"));

    // The path must be absolute, in single quotes and the last thing before a pipe or the end; a
    // quote inside it, as in it's, is refused too.
    for (const char* refused : {"", "lt-proc-j '/a/eo-en.automorf.bin'",
                                "lt-proc -t '/a/Cyrl-Latn.autopmor.bin'", "lt-proc 'a/b.automorf.bin'",
                                "lt-proc /a/b.automorf.bin", "lt-proc '/a/b.automorf.bin'; rm -rf /",
                                "lt-proc $(touch x) '/a/b.automorf.bin'", "lt-proc '/a/it's.automorf.bin'",
                                "lt-proc -w", "apertium-tagger '/a/b.automorf.bin'"})
        EXPECT_FALSE(analyser_of_mode_file(refused)) << refused;
}

TEST(TranslatorUnits, AnalyserOutputCountsKnownAndUnknownWords) {
    struct Case {
        const char* output;
        // No value means malformed output, which differs from the zero counts of empty text.
        std::optional<std::pair<size_t, size_t>> counts;  // known, unknown
    };
    // A reading that starts with * marks an unknown word: in the first row El and the full stop
    // are known, gato is not. The two readings of casa count as one word, and an escaped slash,
    // caret or dollar neither splits nor bounds a word.
    const Case cases[] = {
        {"^El/el<det>$ ^gato/*gato$^./.<sent>$", std::pair<size_t, size_t>{2, 1}},
        {"^casa/casa<n>/casar<vblex>$\n", std::pair<size_t, size_t>{1, 0}},
        {R"(^a\/b/*a\/b$ ^\^/*\^$ \$ \^)", std::pair<size_t, size_t>{0, 2}},
        {"", std::pair<size_t, size_t>{0, 0}},
        {"^a/b", std::nullopt},
        {"a$", std::nullopt},
        {"^a^b/c$", std::nullopt},
        {"^x$", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto counts = count_analysed_words(c.output);
        ASSERT_EQ(counts.has_value(), c.counts.has_value()) << c.output;
        if (!counts) continue;
        EXPECT_EQ(counts->known, c.counts->first) << c.output;
        EXPECT_EQ(counts->unknown, c.counts->second) << c.output;
    }
}

TEST(TranslatorUnits, TextIsCleanedAndEscapedForThePipeline) {
    // The first input needs its length, because a string made from the literal alone would end at
    // the zero byte. Tab and newline stay while the other controls here go, and a broken sequence
    // gives one replacement character per byte: E2 82 becomes two.
    const std::pair<std::string, std::string> cleaned[] = {
        {std::string("a\0b", 3), "ab"},
        {"a\x01\x1b[b\tc\nd\x7f", "a[b\tc\nd"},
        {"caf\xC3\xA9 \xC2\x85!", "caf\xC3\xA9 !"},
        {"\xFF", "\xEF\xBF\xBD"},
        {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
    };
    for (const auto& [in, out] : cleaned) EXPECT_EQ(clean_text(in), out) << in;
    EXPECT_EQ(escape_for_stream("a^b$c[d]{e}<f>\\g@h/i*"), R"(a\^b\$c\[d\]\{e\}\<f\>\\g\@h\/i*)");
    EXPECT_EQ(language_name("es"), "Spanish");
    EXPECT_EQ(language_name("xx"), "xx");
}

TEST(TranslatorUnits, PairsAreFoundInTheModesDirectory) {
    const auto modes = std::filesystem::temp_directory_path() /
                       ("nelta-modes-" + std::to_string(::getpid())) / "modes";
    std::filesystem::create_directories(modes);
    // Two of these five names yield pairs, and they do so although the analyser path inside the
    // files leads nowhere.
    for (const char* name : {"eng-spa.mode", "eng-cat_valencia.mode", "hbs-eng.mode", "en-eo.mode", "README"})
        std::ofstream(modes / name) << "lt-proc '/nowhere/x.automorf.bin' | lt-proc -g '/nowhere/y.bin'\n";
    Translator translator(TranslatorConfig{.modes = modes});
    EXPECT_EQ(pair_list(translator.pairs()), "en>es sr>en hr>en bs>en");
    EXPECT_EQ(translator.targets(), (std::vector<std::string>{"en", "es"}));
    // A pair it lacks is refused before anything runs.
    const auto refused = translator.translate("Hello there.", "de", "en");
    // The call takes the target before the source, so "de", "en" is reported as English to German.
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().failure, TranslationFailure::Unavailable);
    EXPECT_EQ(refused.error().message, "Translation from English to German isn't available on this service.");
    std::filesystem::remove_all(modes.parent_path());
}

}  // namespace
}  // namespace nelta::server
