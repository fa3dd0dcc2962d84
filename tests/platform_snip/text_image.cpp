/*
 * Rasterises lines of text into an RGBA page with stb_truetype. Each call loads the font, measures
 * the lines to size the page, draws the glyphs into a buffer of one coverage byte per pixel, and
 * finally turns that buffer into opaque grey pixels. Measuring and drawing add up the same scaled
 * advances, so the two loops have to change together or text runs off the page.
 */
#include "text_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wshadow"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#define STBTT_STATIC
#define STB_TRUETYPE_IMPLEMENTATION
#include <stb/stb_truetype.h>
#pragma GCC diagnostic pop

namespace nelta::testing {

RgbaImage render_text(const std::vector<std::string>& lines, float pixel_height) {
    std::ifstream in(NELTA_TEST_FONT, std::ios::binary);
    const std::vector<unsigned char> font_data{std::istreambuf_iterator<char>(in), {}};
    stbtt_fontinfo font;
    // stb_truetype keeps a pointer into font_data and copies nothing, so the vector must outlive
    // every use of font. A file that cannot be opened gives an empty vector and ends here as well.
    if (font_data.empty() || !stbtt_InitFont(&font, font_data.data(), 0)) {
        ADD_FAILURE() << "the test font " << NELTA_TEST_FONT << " is not installed";
        return {};
    }
    const float scale = stbtt_ScaleForPixelHeight(&font, pixel_height);
    // These come back in unscaled font units and become pixels only when multiplied by scale.
    int ascent = 0, descent = 0, gap = 0;
    stbtt_GetFontVMetrics(&font, &ascent, &descent, &gap);
    const int margin = static_cast<int>(pixel_height);
    const float advance_y = 1.4f * pixel_height;

    const auto line_width = [&](const std::string& text) {
        float x = 0;
        // The unsigned type keeps bytes above 127 from becoming negative codepoints.
        for (unsigned char c : text) {
            int advance = 0, bearing = 0;
            stbtt_GetCodepointHMetrics(&font, c, &advance, &bearing);
            x += static_cast<float>(advance) * scale;
        }
        return static_cast<int>(std::ceil(x));
    };
    int widest = 0;
    for (const auto& text : lines) widest = std::max(widest, line_width(text));
    const auto width = static_cast<uint32_t>(widest + 2 * margin);
    // Three lines at height 20 give 3 * 28 + 2 * 20 = 124 pixels.
    const auto height = static_cast<uint32_t>(
        std::ceil(advance_y * static_cast<float>(lines.size())) + 2 * static_cast<float>(margin));

    // Coverage first, then the page: dark grey on off-white.
    std::vector<uint8_t> coverage(size_t{width} * height, 0);
    float baseline = static_cast<float>(margin) + static_cast<float>(ascent) * scale;
    for (const auto& text : lines) {
        float x = static_cast<float>(margin);
        for (unsigned char c : text) {
            int advance = 0, bearing = 0;
            stbtt_GetCodepointHMetrics(&font, c, &advance, &bearing);
            int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
            stbtt_GetCodepointBitmapBox(&font, c, scale, scale, &x0, &y0, &x1, &y1);
            // The glyph box is relative to the pen on the baseline, with y growing downwards, so
            // y0 is negative for ink above the baseline.
            const int gx = static_cast<int>(std::lround(x)) + x0;
            const int gy = static_cast<int>(std::lround(baseline)) + y0;
            const int gw = x1 - x0, gh = y1 - y0;
            if (gw > 0 && gh > 0) {
                std::vector<uint8_t> glyph(size_t(gw) * size_t(gh));
                stbtt_MakeCodepointBitmap(&font, glyph.data(), gw, gh, gw, scale, scale, c);
                for (int row = 0; row < gh; ++row) {
                    for (int col = 0; col < gw; ++col) {
                        const int px = gx + col, py = gy + row;
                        if (px < 0 || py < 0 || px >= int(width) || py >= int(height)) continue;
                        uint8_t& cell = coverage[size_t(py) * width + size_t(px)];
                        // Boxes of neighbouring glyphs can overlap; taking the maximum keeps an
                        // empty corner of one from erasing the ink of another.
                        cell = std::max(cell, glyph[size_t(row) * size_t(gw) + size_t(col)]);
                    }
                }
            }
            x += static_cast<float>(advance) * scale;
        }
        baseline += advance_y;
    }
    RgbaImage image{width, height, {}};
    image.pixels.reserve(coverage.size() * 4);
    for (uint8_t c : coverage) {
        // No coverage gives 250 and full coverage 30; 128 gives 250 - 110 = 140.
        const auto shade = static_cast<uint8_t>(250 - c * 220 / 255);
        image.pixels.insert(image.pixels.end(), {shade, shade, shade, 255});
    }
    return image;
}

}  // namespace nelta::testing
