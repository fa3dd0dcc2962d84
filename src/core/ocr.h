// Text recognition of a snipped image: the local engine first, the backend's recognition
// function when the engine is unavailable or finds fewer than two words; and the layout step
// that turns the engine's lines into reading order, paragraphs and rejoined hyphenated words.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ocr_engine.h"
#include "platform/rgba_image.h"
#include "util/result.h"

namespace nelta {

class App;

inline constexpr const char* kRecognitionFailed = "Text recognition failed.";

enum class ResizeFilter { CatmullRom, Triangle };

// The image scaled to width × height (each at least 1) with the given filter.
RgbaImage resize_image(const RgbaImage& image, uint32_t width, uint32_t height,
                       ResizeFilter filter);
// The image as PNG bytes; fails for an empty or inconsistent image.
Result<std::string> encode_png(const RgbaImage& image);

// The number of pieces of text separated by Unicode white space.
size_t count_words(std::string_view text);

// The lines in reading order (top, then left), joined with a space, or with a blank line where
// the gap above a line exceeds 0.9 × the median line height; a line ending in "-" is rejoined
// with a next line that begins with a lower-case letter. Blank lines are dropped.
std::string assemble_lines(std::vector<OcrLine> lines);

// The local engine's text for the image (scaled down with a triangle filter when larger than the
// engine accepts); fails with the engine's description (no language installed, engine error).
// Blocks: call it on a worker thread.
Result<std::string> recognize_local(App& app, const RgbaImage& image);

// The snip's text: small images are enlarged (Catmull-Rom), the local engine is tried, then the
// backend. The text may be empty or blank; fails with "signin", "offline", "offline: …", the
// service's message or "Text recognition failed.". Blocks: call it on a worker thread.
Result<std::string> recognize_snip_text(App& app, const RgbaImage& image);

}  // namespace nelta
