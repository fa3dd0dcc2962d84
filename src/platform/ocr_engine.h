// The local text recogniser: lines of text with their boxes, in the engine's order. Reading order,
// paragraphs and hyphenation are the core's layout step, not the engine's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/rgba_image.h"
#include "util/result.h"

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

// Safe to call from any thread (an implementation keeps one engine per thread). Recognition blocks
// until done, without a time-out: its time grows with the image, which the caller bounds. The
// languages are the user's languages that have recognition data installed (BCP 47 tags, "en").
class OcrEngine {
public:
    virtual ~OcrEngine() = default;

    // The languages recognition will use; empty when none is installed (recognize then fails).
    virtual std::vector<std::string> languages() = 0;
    // The largest width or height recognize accepts; never fails.
    virtual uint32_t max_image_dimension() = 0;
    // Lines holding at least one word; fails: no language, image too large, or engine error.
    virtual Result<std::vector<OcrLine>> recognize(const RgbaImage& image) = 0;
};

}  // namespace nelta
