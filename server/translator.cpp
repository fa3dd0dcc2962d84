/*
 * Translates text by running the apertium and lt-proc programs as child processes. The constructor
 * scans the mode files once and fills the table of language pairs and the analysers by source
 * language. translate cleans the text, finds the source language through detect_source when none
 * is given, looks up the pair and hands the work to run_pair. Detection runs the analysers over a
 * sample and picks the language with the fewest unknown words. Both kinds of work first take a
 * Slot, which limits how many requests run processes at once and lets a limited number wait.
 * Failures come back as TranslationError values with a message.
 */
#include "server/translator.h"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "util/files.h"
#include "util/subprocess.h"
#include "util/unicode.h"

namespace nelta::server {
namespace {

// The part of a mode name before the "-": the languages it reads.
const std::map<std::string_view, std::vector<std::string_view>>& source_languages() {
    // Built on the first call and then shared. The views point at string literals, so they stay
    // valid for the whole run. A name may stand for several languages, which is why the value is a
    // list.
    static const std::map<std::string_view, std::vector<std::string_view>> table = {
        {"eng", {"en"}}, {"en", {"en"}}, {"spa", {"es"}}, {"es", {"es"}},
        {"cat", {"ca"}}, {"ca", {"ca"}}, {"glg", {"gl"}}, {"gl", {"gl"}},
        {"eus", {"eu"}}, {"eu", {"eu"}}, {"isl", {"is"}}, {"is", {"is"}},
        {"mkd", {"mk"}}, {"mk", {"mk"}},
        // One analyser reads Serbian, Croatian and Bosnian alike.
        {"hbs", {"sr", "hr", "bs"}},
    };
    return table;
}

// The part after the "-": the language it writes. A plain "hbs" writes a mixture; its
// standard-specific modes are the ones to use.
const std::map<std::string_view, std::string_view>& target_languages() {
    // A name missing here makes pairs_of_mode ignore the whole mode: "eng-hbs" gives no pairs,
    // while "eng-hbs_SR" gives en to sr.
    static const std::map<std::string_view, std::string_view> table = {
        {"eng", "en"}, {"en", "en"},   {"spa", "es"}, {"es", "es"},         {"cat", "ca"},
        {"ca", "ca"},  {"glg", "gl"},  {"gl", "gl"},  {"eus", "eu"},        {"eu", "eu"},
        {"isl", "is"}, {"is", "is"},   {"mkd", "mk"}, {"mk", "mk"},         {"hbs_SR", "sr"},
        {"hbs_HR", "hr"}, {"hbs_BS", "bs"},
    };
    return table;
}

// Enough of a text to tell its language, cut at a character boundary.
constexpr size_t kDetectionBytes = 2000;

// Returns short texts whole and cuts longer ones to at most kDetectionBytes, so the cost of
// detection does not grow with the text.
std::string detection_sample(const std::string& text) {
    if (text.size() <= kDetectionBytes) return text;
    // text[end] is the first byte left out. While it is a UTF-8 continuation byte (10xxxxxx), the
    // cut lies inside a character and moves back. A two-byte character at 1999 and 2000 moves the
    // end to 1999, which drops the character whole.
    size_t end = kDetectionBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// A language code as requests give it ("es", "pt-BR", "EN"): its primary subtag, lower-cased;
// "" when it is not shaped like one (it is quoted back in messages).
std::string primary_language(std::string_view code) {
    // Without a separator, find_first_of gives npos and substr keeps the whole code. "pt-BR"
    // becomes "pt", while "english" is later refused for its length.
    const std::string lower = ascii_lower(code.substr(0, code.find_first_of("-_")));
    if (lower.size() < 2 || lower.size() > 3) return "";
    if (!std::all_of(lower.begin(), lower.end(), [](char c) { return c >= 'a' && c <= 'z'; })) return "";
    return lower;
}

// An empty from means the source language is not known, and the message then names the target
// alone.
std::string unavailable_message(const std::string& from, const std::string& to) {
    if (from.empty()) return "Translation to " + language_name(to) + " isn't available on this service.";
    return "Translation from " + language_name(from) + " to " + language_name(to) +
           " isn't available on this service.";
}

// The one answer for a request that got no slot, whether the queue was full or the wait ran out.
TranslationError busy() {
    return {TranslationFailure::Busy, "Translation is busy on this service. Try again in a moment."};
}

}  // namespace

// Turns a mode name into the pairs it serves, or nothing when the name does not have exactly one
// "-" or either half is not in the tables. "eng-spa" gives en to es; "hbs-eng" gives three pairs,
// from sr, hr and bs to en, all carrying the same mode name.
std::vector<TranslationPair> pairs_of_mode(std::string_view mode) {
    const size_t dash = mode.find('-');
    if (dash == std::string_view::npos || mode.find('-', dash + 1) != std::string_view::npos) return {};
    const auto sources = source_languages().find(mode.substr(0, dash));
    const auto target = target_languages().find(mode.substr(dash + 1));
    if (sources == source_languages().end() || target == target_languages().end()) return {};
    std::vector<TranslationPair> pairs;
    for (const auto from : sources->second) {
        // A mode that writes one of its own source languages gives no pair from that language to
        // itself.
        if (from != target->second)
            pairs.push_back({std::string(from), std::string(target->second), std::string(mode)});
    }
    return pairs;
}

// Extracts the analyser from the first command of a mode file's pipeline, the part before the
// first "|" or line end. Only one shape is accepted: lt-proc, then any number of -w or -e flags,
// then a single-quoted absolute path ending in .automorf.bin. Anything else gives nullopt. The
// result is later run as an argument list without a shell, so the quotes must come off here.
std::optional<Analyser> analyser_of_mode_file(std::string_view contents) {
    const std::string_view first = contents.substr(0, contents.find_first_of("|\n"));
    std::vector<std::string_view> words;
    // Splits on blanks without regard to quotes. A path with a space in it falls apart into two
    // words and is refused by the checks below.
    for (size_t at = 0; at < first.size();) {
        if (first[at] == ' ' || first[at] == '\t') {
            ++at;
            continue;
        }
        const size_t end = first.find_first_of(" \t", at);
        words.push_back(first.substr(at, end == std::string_view::npos ? first.size() - at : end - at));
        if (end == std::string_view::npos) break;
        at = end;
    }
    if (words.size() < 2 || words.front() != "lt-proc") return std::nullopt;
    Analyser analyser;
    // Covers the words between the program name and the last one, which must be the path. One
    // unfamiliar flag rejects the command, since dropping it could change the output that
    // count_analysed_words has to read.
    for (size_t i = 1; i + 1 < words.size(); ++i) {
        if (words[i] != "-w" && words[i] != "-e") return std::nullopt;
        analyser.flags.emplace_back(words[i]);
    }
    const std::string_view quoted = words.back();
    constexpr std::string_view kSuffix = ".automorf.bin";
    // The length test comes first and guarantees that the path inside the quotes is at least as
    // long as the suffix, so front() and the suffix substr below stay in range.
    if (quoted.size() < 2 + kSuffix.size() || quoted.front() != '\'' || quoted.back() != '\'')
        return std::nullopt;
    const std::string_view path = quoted.substr(1, quoted.size() - 2);
    if (path.front() != '/' || path.find('\'') != std::string_view::npos ||
        path.substr(path.size() - kSuffix.size()) != kSuffix)
        return std::nullopt;
    analyser.path = std::string(path);
    return analyser;
}

std::optional<WordCounts> count_analysed_words(std::string_view output) {
    WordCounts counts;
    bool in_word = false;
    bool past_surface = false;  // within a word: after its first "/"
    bool first_analysis_read = false;
    for (size_t i = 0; i < output.size(); ++i) {
        const char c = output[i];
        if (c == '\\') {
            ++i;  // the escaped character is plain text
            // An escaped character at the start of the first analysis settles that word without
            // counting it: it is neither the "*" mark nor taken as a known word.
            if (in_word && past_surface) first_analysis_read = true;
            continue;
        }
        if (!in_word) {
            // escape_for_stream puts a backslash before these characters in the text, so a bare
            // one outside a word means the stream is not in the expected form.
            if (c == '$' || c == '/') return std::nullopt;
            if (c == '^') {
                in_word = true;
                past_surface = false;
                first_analysis_read = false;
            }
            continue;
        }
        if (c == '^') return std::nullopt;
        if (c == '$') {
            if (!past_surface) return std::nullopt;
            in_word = false;
            continue;
        }
        if (c == '/' && !past_surface) {
            past_surface = true;
            continue;
        }
        // The first character after the first "/" decides, and later analyses are passed over. A
        // word with two readings, as in ^run/run<n>/run<v>$, counts as one known word.
        if (past_surface && !first_analysis_read) {
            first_analysis_read = true;
            if (c == '*')
                ++counts.unknown;
            else
                ++counts.known;
        }
    }
    // Output that ends in the middle of a word was cut short, so its counts are not used.
    if (in_word) return std::nullopt;
    return counts;
}

// Puts a backslash before each character that has a meaning in the stream, so "a/b" is sent as
// "a\/b". Those characters are all ASCII and cannot match a byte inside a multi-byte UTF-8
// character. The extra eighth in the reservation only saves regrowth.
std::string escape_for_stream(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (const char c : text) {
        if (std::string_view("^$[]{}<>\\@/").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

// Returns valid UTF-8 without control characters other than newline and tab. A carriage return is
// dropped too, so CR LF becomes a plain newline.
std::string clean_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    for (size_t i = 0; i < text.size();) {
        const unsigned char lead = byte(i);
        if (lead < 0x80) {
            if (lead >= 0x20 ? lead != 0x7F : (lead == '\n' || lead == '\t')) out += static_cast<char>(lead);
            ++i;
            continue;
        }
        // The lead byte gives the expected length; 0 marks a continuation byte with no lead before
        // it. The bounds test comes before substr, so a sequence cut off by the end of the text
        // counts as broken.
        const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
        if (length > 0 && i + length <= text.size() && is_valid_utf8(text.substr(i, length))) {
            // C1 controls (U+0080 to U+009F) are as unwelcome as C0 ones.
            if (!(lead == 0xC2 && byte(i + 1) < 0xA0)) out.append(text.substr(i, length));
            i += length;
            continue;
        }
        // A broken byte becomes U+FFFD and the scan moves on by one byte only, so what follows is
        // read afresh. The bytes C3 61 give U+FFFD and then "a".
        out += "\xEF\xBF\xBD";
        ++i;
    }
    return out;
}

// A code that is not in the table is returned as it is, so a message can still name the language
// by its code.
std::string language_name(std::string_view code) {
    static const std::map<std::string_view, std::string_view> names = {
        {"bs", "Bosnian"},   {"ca", "Catalan"},  {"de", "German"},    {"en", "English"},
        {"eo", "Esperanto"}, {"es", "Spanish"},  {"eu", "Basque"},    {"fr", "French"},
        {"gl", "Galician"},  {"hr", "Croatian"}, {"is", "Icelandic"}, {"it", "Italian"},
        {"ja", "Japanese"},  {"mk", "Macedonian"}, {"nl", "Dutch"},   {"pl", "Polish"},
        {"pt", "Portuguese"}, {"ru", "Russian"}, {"sr", "Serbian"},   {"uk", "Ukrainian"},
        {"zh", "Chinese"},
    };
    const auto found = names.find(code);
    return std::string(found == names.end() ? code : found->second);
}

// A place among the apertium processes allowed to run; given back when it goes.
class Translator::Slot {
public:
    // Does not count itself: take_slot has already raised running_ under the lock, and this object
    // only owes the matching decrease.
    explicit Slot(Translator& owner) : owner_(&owner) {}
    // Emptying the source leaves one object to give the place back. It also matters in take_slot,
    // where the moved-from temporary is destroyed while mutex_ is still held; with an owner, its
    // destructor would try to lock that mutex again.
    Slot(Slot&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
        if (!owner_) return;
        std::lock_guard lock(owner_->mutex_);
        --owner_->running_;
        owner_->freed_.notify_one();
    }

private:
    // Null once the place has been moved to another Slot; the Translator must outlive the Slots it
    // gives out.
    Translator* owner_;
};

// Scans the directory with an error_code, so a missing or unreadable modes directory does not
// throw there but ends the scan, and with no files found the Translator has no pairs.
Translator::Translator(TranslatorConfig config) : config_(std::move(config)) {
    std::error_code error;
    std::vector<std::filesystem::path> files;
    for (std::filesystem::directory_iterator it(config_.modes, error), end; !error && it != end;
         it.increment(error)) {
        if (it->path().extension() == ".mode") files.push_back(it->path());
    }
    // Sorted, so that which of two modes serves a language does not depend on the directory.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        const auto found = pairs_of_mode(file.stem().string());
        if (found.empty()) continue;
        const auto contents = read_regular_file(file);
        // The contents are needed only for the analyser, yet a mode file that cannot be read
        // offers no pairs either.
        if (!contents) continue;
        const auto analyser = analyser_of_mode_file(*contents);
        for (const auto& p : found) {
            // The first mode in sorted order keeps a pair, and likewise the first usable analyser
            // keeps a language. A mode whose analyser was not recognised still translates; it just
            // adds nothing to detection.
            if (!pair(p.from, p.to)) pairs_.push_back(p);
            if (analyser && !analysers_.contains(p.from)) analysers_.emplace(p.from, *analyser);
        }
    }
}

// The set removes duplicates, as several sources may share a target, and returns the codes in
// alphabetical order.
std::vector<std::string> Translator::targets() const {
    std::set<std::string> targets;
    for (const auto& p : pairs_) targets.insert(p.to);
    return {targets.begin(), targets.end()};
}

// Returns a pointer into pairs_, or null when the pair is not offered. It would dangle if pairs_
// grew, and the constructor is where the vector is filled.
const TranslationPair* Translator::pair(const std::string& from, const std::string& to) const {
    const auto found = std::find_if(pairs_.begin(), pairs_.end(),
                                    [&](const auto& p) { return p.from == from && p.to == to; });
    return found == pairs_.end() ? nullptr : &*found;
}

// Reserves a place, waits for one, or gives nullopt. With concurrent 2 and waiting 4, two callers
// run, the next four wait and a seventh is turned away at once.
std::optional<Translator::Slot> Translator::take_slot() {
    std::unique_lock lock(mutex_);
    if (running_ >= config_.concurrent) {
        if (queued_ >= config_.waiting) return std::nullopt;
        ++queued_;
        // The wait releases the mutex, which lets a Slot's destructor get in. The predicate is
        // checked again after each wake-up, because a newcomer may have taken the freed place
        // first.
        const bool freed = freed_.wait_for(lock, config_.wait, [this] { return running_ < config_.concurrent; });
        // Runs after a timeout as well, or callers that gave up would fill the queue for good.
        --queued_;
        if (!freed) return std::nullopt;
    }
    ++running_;
    return Slot(*this);
}

// Gives the word counts of one analyser, or nullopt when it cannot be run, ends in failure or
// prints output that does not parse. It takes no slot itself; detect_source holds one around the
// calls.
std::optional<WordCounts> Translator::analyse(const Analyser& analyser, const std::string& text) {
    std::vector<std::string> argv = {"lt-proc"};
    argv.insert(argv.end(), analyser.flags.begin(), analyser.flags.end());
    argv.push_back(analyser.path);
    auto output = run_subprocess(argv, escape_for_stream(text),
                                 {.timeout = config_.timeout, .max_output = 4 * 1024 * 1024});
    if (!output || !output->succeeded()) return std::nullopt;
    return count_analysed_words(output->out);
}

// Returns the chosen language code as the text of a Translated, or an error. The target competes
// as well when it has an analyser, so a text already in that language is recognised and translate
// can return it unchanged.
Translated Translator::detect_source(const std::string& text, const std::string& target) {
    // Candidates: the sources with a pair into the target, and the target itself.
    std::vector<std::string> candidates;
    for (const auto& p : pairs_)
        if (p.to == target && std::find(candidates.begin(), candidates.end(), p.from) == candidates.end())
            candidates.push_back(p.from);
    // Recorded before the target joins the list, since from then on a non-empty list no longer
    // shows that some pair leads there.
    const bool reachable = !candidates.empty();
    if (analysers_.contains(target)) candidates.push_back(target);
    // Nothing translates into the target; the analysers still tell the message what the text is.
    if (!reachable)
        for (const auto& [language, analyser] : analysers_)
            if (language != target) candidates.push_back(language);
    // With a single possible source there is nothing to compare, so no process is started.
    if (reachable && candidates.size() == 1) return candidates.front();

    std::vector<std::string> paths;  // languages that share an analyser share its one run
    for (const auto& language : candidates) {
        const auto found = analysers_.find(language);
        if (found != analysers_.end() &&
            std::find(paths.begin(), paths.end(), found->second.path) == paths.end())
            paths.push_back(found->second.path);
    }
    const std::string sample = detection_sample(text);
    // One place among the processes for the whole detection, taken once: the analysers run in
    // turn, and a request never waits for a second place while it holds one.
    auto slot = take_slot();
    if (!slot) return busy();
    std::map<std::string, WordCounts> counts;  // by analyser path
    for (const auto& path : paths) {
        // This search cannot miss, because each path was copied from an entry of analysers_.
        const auto analyser = std::find_if(analysers_.begin(), analysers_.end(),
                                           [&](const auto& entry) { return entry.second.path == path; });
        // An analyser that fails leaves no counts, and the languages that rely on it drop out of
        // the comparison below.
        if (auto counted = analyse(analyser->second, sample)) counts.emplace(path, *counted);
    }

    std::optional<std::string> best;
    WordCounts best_counts;
    // Say the target is en, and es and en both leave 2 words unknown: en wins even if es knows
    // more words. Languages that share an analyser have equal counts, so unless one of them is the
    // target, the earliest candidate stays.
    for (const auto& language : candidates) {
        const auto analyser = analysers_.find(language);
        if (analyser == analysers_.end()) continue;
        const auto found = counts.find(analyser->second.path);
        if (found == counts.end()) continue;
        const WordCounts& c = found->second;
        // Fewest unknown words; on a tie the text stays as it is, then more known words win.
        const bool better = !best || c.unknown < best_counts.unknown ||
                            (c.unknown == best_counts.unknown && *best != target &&
                             (language == target || c.known > best_counts.known));
        if (better) {
            best = language;
            best_counts = c;
        }
    }
    if (!best) {
        if (!reachable) return TranslationError{TranslationFailure::Unavailable, unavailable_message("", target)};
        return TranslationError{TranslationFailure::Broken, "The text's language could not be told."};
    }
    // Nothing translates into the target and not one word was recognised, so the best guess means
    // little and the message leaves the source out. Otherwise the language is returned, and
    // translate finds no pair and names both languages.
    if (!reachable && *best != target && best_counts.known == 0)
        return TranslationError{TranslationFailure::Unavailable, unavailable_message("", target)};
    return *best;
}

// Feeds the text to apertium on standard input and returns what it prints. detect_source has given
// back its own place by the time this runs, so a request holds one place at a time.
Translated Translator::run_pair(const TranslationPair& p, const std::string& text) {
    auto slot = take_slot();
    if (!slot) return busy();
    // -f txt escapes the stream's metacharacters in the text; -u leaves unknown words unmarked.
    const std::vector<std::string> argv = {"apertium", "-d", config_.modes.parent_path().string(),
                                           "-u", "-f", "txt", p.mode};
    // The output limit grows with the text: 1000 bytes of input allow 16 * 1000 + 65536 = 81536
    // bytes, and the fixed part leaves room for very short texts.
    auto output = run_subprocess(argv, text, {.timeout = config_.timeout,
                                              .max_output = 16 * text.size() + 64 * 1024});
    if (!output) return TranslationError{TranslationFailure::Broken, "The translation failed: " + output.error()};
    if (!output->succeeded())
        return TranslationError{TranslationFailure::Broken, "The translation failed: apertium " + p.mode +
                                                                " ended with status " +
                                                                std::to_string(output->exit_code)};
    return std::move(output->out);
}

// Checks the target first, then the text, then the source, and starts no process until all three
// have passed. An empty source_code asks for detection.
Translated Translator::translate(std::string_view text, const std::string& target_code,
                                 const std::string& source_code) {
    const std::string target = primary_language(target_code);
    if (target.empty())
        return TranslationError{TranslationFailure::BadText, "The target must be a language code."};
    // Cleaning comes before the emptiness test, so a text of nothing but control characters is
    // reported as having no text.
    const std::string cleaned = clean_text(text);
    if (trim_white_space(cleaned).empty())
        return TranslationError{TranslationFailure::BadText, "There is no text to translate."};

    std::string source = primary_language(source_code);
    // primary_language gives "" both for no code and for a malformed one, so the original argument
    // is needed to tell a request for detection from a mistake.
    if (!source_code.empty() && source.empty())
        return TranslationError{TranslationFailure::BadText, "The source must be a language code."};
    if (source.empty()) {
        auto detected = detect_source(cleaned, target);
        if (!detected.ok()) return detected;
        source = detected.text();
    }
    // Source and target agree, so the cleaned text is the answer and no slot is taken here.
    if (source == target) return cleaned;
    const TranslationPair* p = pair(source, target);
    if (!p) return TranslationError{TranslationFailure::Unavailable, unavailable_message(source, target)};
    return run_pair(*p, cleaned);
}

}  // namespace nelta::server
