// Offline translation with the Apertium pairs installed on the machine. The pairs are found in
// the modes directory once, at start; a request names only a target (and perhaps a source), and
// only mode names found there ever reach a command line. Each translation is one apertium
// process, and a bounded number of them run at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nelta::server {

inline constexpr const char* kDefaultApertiumModes = "/usr/share/apertium/modes";

// One direction the service translates, in the product's two-letter codes, and the Apertium
// mode that does it.
struct TranslationPair {
    std::string from;
    std::string to;
    std::string mode;
};

// The pairs a mode name (a file name in the modes directory, without ".mode") stands for: none
// for a language the product does not offer or for a dialect variant; several when one source
// mode reads more than one of the product's languages.
std::vector<TranslationPair> pairs_of_mode(std::string_view mode);

// A morphological analyser as the first command of a mode file names it:
// lt-proc [-w|-e] '<absolute path>.automorf.bin'. Nothing else is accepted.
struct Analyser {
    std::vector<std::string> flags;
    std::string path;
};
std::optional<Analyser> analyser_of_mode_file(std::string_view contents);

// Words an analyser knew and did not know in its output (^word/analysis…$, with ^word/*word$
// for an unknown one); nullopt when the output is not well formed.
struct WordCounts {
    std::size_t known = 0;
    std::size_t unknown = 0;
};
std::optional<WordCounts> count_analysed_words(std::string_view output);

// Text as Apertium's stream takes it: its metacharacters escaped with a backslash.
std::string escape_for_stream(std::string_view text);

// Well-formed UTF-8 (ill-formed bytes become U+FFFD) without control characters other than
// newline and tab, which the pipeline would otherwise cut short or choke on.
std::string clean_text(std::string_view text);

// "Spanish" for "es"; the code itself for a language without a name here.
std::string language_name(std::string_view code);

struct TranslatorConfig {
    std::filesystem::path modes = kDefaultApertiumModes;
    std::size_t concurrent = 4;  // apertium processes at once
    std::size_t waiting = 32;    // requests waiting for one; more are turned away
    std::chrono::milliseconds wait{20'000};
    std::chrono::milliseconds timeout{30'000};
};

enum class TranslationFailure { BadText, Unavailable, Busy, Broken };

struct TranslationError {
    TranslationFailure failure;
    std::string message;
};

// The translation, or why there is none.
class [[nodiscard]] Translated {
public:
    Translated(std::string text) : state_(std::move(text)) {}
    Translated(TranslationError error) : state_(std::move(error)) {}
    bool ok() const { return state_.index() == 0; }
    const std::string& text() const { return std::get<0>(state_); }
    const TranslationError& error() const { return std::get<1>(state_); }

private:
    std::variant<std::string, TranslationError> state_;
};

class Translator {
public:
    explicit Translator(TranslatorConfig config = {});
    Translator(const Translator&) = delete;
    Translator& operator=(const Translator&) = delete;

    const std::vector<TranslationPair>& pairs() const { return pairs_; }
    // The languages something translates into, sorted.
    std::vector<std::string> targets() const;

    // Translates into `target`. Without a source, the source is the language whose analyser knows
    // most of the text among those with a pair into the target and the target itself (a text
    // already in the target comes back unchanged).
    Translated translate(std::string_view text, const std::string& target,
                         const std::string& source = "");

private:
    class Slot;
    std::optional<Slot> take_slot();
    const TranslationPair* pair(const std::string& from, const std::string& to) const;
    Translated detect_source(const std::string& text, const std::string& target);
    std::optional<WordCounts> analyse(const Analyser& analyser, const std::string& text);
    Translated run_pair(const TranslationPair& pair, const std::string& text);

    TranslatorConfig config_;
    std::vector<TranslationPair> pairs_;
    std::map<std::string, Analyser> analysers_;  // by language, from the first mode reading it

    std::mutex mutex_;
    std::condition_variable freed_;
    std::size_t running_ = 0;
    std::size_t queued_ = 0;
};

}  // namespace nelta::server
