// The weekly word allowance: plans, the week's start, counting words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace nelta::server {

inline constexpr int64_t kFreeWordsPerWeek = 2000;
inline constexpr int64_t kProWordsPerWeek = 50000;

// Start of the week containing `now` (seconds since 1970 UTC): the Monday at 00:00 UTC.
int64_t week_start(int64_t now);

// "pro" when the plan is pro and its end (if any) lies after `now`, else "free".
std::string effective_plan(const std::string& plan, const std::optional<std::string>& pro_until,
                           int64_t now);
int64_t words_limit(const std::string& effective);

// Words as the meter counts them, as a listener hears them: the text's word segments (Unicode
// word boundaries) that hold a letter, digit, kana or ideograph. Punctuation or invisible
// characters between words therefore never join them into one.
int64_t count_words(std::string_view text);

// "2025-03-01T12:00:00Z".
std::string iso_time(int64_t seconds);
// Reads the same form (also with fractions or an offset of +00:00); nullopt otherwise.
std::optional<int64_t> parse_iso_time(std::string_view text);

Json meter_json(int64_t used, int64_t limit);

}  // namespace nelta::server
