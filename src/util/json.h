// Key order matters (settings file, status objects, reports), so the core uses ordered JSON throughout.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nelta {
using Json = nlohmann::ordered_json;

// Deeper nesting than any of our own documents has; copying or freeing a value nested tens of
// thousands deep overflows the stack, so outside text is refused before it is parsed.
inline constexpr std::size_t kJsonDepthLimit = 256;

// Whether the arrays and objects in `text` nest no deeper than `limit` (strings are skipped).
bool json_depth_within(std::string_view text, std::size_t limit = kJsonDepthLimit);

// Json::parse without exceptions for outside text: a discarded value when the text is not JSON
// or nests deeper than the limit.
Json parse_json(std::string_view text);
}  // namespace nelta
