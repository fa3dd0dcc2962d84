// The local text recogniser: lines of text with their boxes, in the engine's order. Reading order,
// paragraphs and hyphenation are the core's layout step, not the engine's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/util/result.h"
#include "platform/rgba_image.h"

namespace nelta {

struct OcrLine {
    std::string text;
    // The union of the line's word boxes, in image pixels.
    float left = 0;
    float top = 0;
    float width = 0;
    float height = 0;

    bool operator==(const OcrLine&) const = default;
};

// Safe to call from any thread (an implementation keeps one engine per thread).
class OcrEngine {
public:
    virtual ~OcrEngine() = default;

    // Language tags (BCP 47, e.g. "en") recognition will use: the user's languages that have
    // recognition data installed; empty when there is none, which makes recognize fail.
    virtual std::vector<std::string> languages() = 0;
    // The largest width or height recognize accepts; callers scale bigger images down first.
    virtual uint32_t max_image_dimension() = 0;
    // The recognised lines that hold at least one word; blocks until done (time grows with the
    // image, there is no time-out); fails with the reason when no language is installed, the
    // image is larger than max_image_dimension, or the engine fails.
    virtual Result<std::vector<OcrLine>> recognize(const RgbaImage& image) = 0;
};

}  // namespace nelta
