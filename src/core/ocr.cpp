/*
 * Turns a screen snip into text in stages: enlarge, recognise locally, and fall back to a cloud
 * request when the local result is an error or too short. Both recognisers work from the same
 * enlarged pixels, which pass through the image library as tightly packed four-byte RGBA rows. The
 * local path may shrink the image again to fit the engine, then sorts and joins the lines it gets
 * back. No state is kept between calls; the application object supplies the engine, the access
 * token and the log.
 */
#include "core/ocr.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/app.h"
#include "core/backend.h"
#include "core/backend_routes.h"
#include "core/geometry.h"
#include "util/encoding.h"
#include "util/unicode.h"

// The image library is header-only; its implementation lives in this file alone, with internal
// linkage so it cannot clash with another copy in the program. Its code is not ours to warn about.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wshadow"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wdouble-promotion"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#define STB_IMAGE_RESIZE_STATIC
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb/stb_image_resize.h>
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace nelta {
namespace {

// Guards the raw pointers given to the image library, which trusts the stated dimensions: a 10 × 5
// image must hold exactly 200 bytes. Widening to size_t before multiplying keeps the product out
// of 32-bit arithmetic.
bool consistent(const RgbaImage& image) {
    return image.width > 0 && image.height > 0 &&
           image.pixels.size() == size_t{image.width} * image.height * 4;
}

// The code point that starts the text, or none (U+FFFF never counts as a letter).
char32_t first_code_point(std::string_view text) {
    if (text.empty()) return 0xFFFF;
    size_t i = 0;
    const char32_t c = decode_utf8(text, i);
    return c == kReplacementCharacter ? 0xFFFF : c;
}

bool begins_lower_case(std::string_view text) {
    const char32_t c = first_code_point(text);
    if (c >= 'a' && c <= 'z') return true;
    // No lower-case letter lies between "z" and U+00AA, so the Unicode lookup is needed from there
    // on.
    return c >= 0xAA && is_lower_case_letter(c);
}

// Incomparable values (NaN) count as equal.
bool less(float a, float b) {
    return a < b;
}

}  // namespace

RgbaImage resize_image(const RgbaImage& image, uint32_t width, uint32_t height,
                       ResizeFilter filter) {
    width = std::max<uint32_t>(width, 1);
    height = std::max<uint32_t>(height, 1);
    // Starts as transparent black at the requested size; the early returns below hand back this
    // blank image rather than an error.
    RgbaImage out{width, height, std::vector<uint8_t>(size_t{width} * height * 4, 0)};
    if (!consistent(image)) return out;
    // The library takes row strides as int, and a stride is width × 4 bytes, so a side above
    // 536,870,911 would overflow it.
    constexpr auto kMaxSide = static_cast<uint32_t>(std::numeric_limits<int>::max() / 4);
    if (image.width > kMaxSide || width > kMaxSide) return out;
    // Declaring no alpha channel filters all four channels alike, without weighting colour by
    // opacity. Clamped edges repeat the border pixels instead of blending in something from
    // outside the image.
    stbir_resize_uint8_generic(
        image.pixels.data(), static_cast<int>(image.width), static_cast<int>(image.height),
        static_cast<int>(image.width * 4), out.pixels.data(), static_cast<int>(width),
        static_cast<int>(height), static_cast<int>(width * 4), 4, STBIR_ALPHA_CHANNEL_NONE, 0,
        STBIR_EDGE_CLAMP,
        filter == ResizeFilter::CatmullRom ? STBIR_FILTER_CATMULLROM : STBIR_FILTER_TRIANGLE,
        STBIR_COLORSPACE_LINEAR, nullptr);
    return out;
}

Result<std::string> encode_png(const RgbaImage& image) {
    if (!consistent(image)) return fail("PNG encoding failed: the image is empty");
    // Width has the tighter limit because the row stride, four times as large, must also fit in an
    // int.
    if (image.width > static_cast<uint32_t>(std::numeric_limits<int>::max() / 4) ||
        image.height > static_cast<uint32_t>(std::numeric_limits<int>::max())) {
        return fail("PNG encoding failed: the image is too large");
    }
    std::string png;
    // The library wants a plain function pointer, so the lambda captures nothing and reaches the
    // string through the context argument.
    const auto append = [](void* context, void* data, int size) {
        static_cast<std::string*>(context)->append(static_cast<const char*>(data),
                                                   static_cast<size_t>(size));
    };
    if (!stbi_write_png_to_func(append, &png, static_cast<int>(image.width),
                                static_cast<int>(image.height), 4, image.pixels.data(),
                                static_cast<int>(image.width * 4))) {
        return fail("PNG encoding failed");
    }
    return png;
}

size_t count_words(std::string_view text) {
    size_t words = 0;
    bool in_word = false;
    for (size_t i = 0; i < text.size();) {
        // decode_utf8 moves i past the code point it reads, which is why the loop header has no
        // increment.
        const bool space = is_white_space(decode_utf8(text, i));
        // A word is counted where it starts, so runs of spaces and blank ends add nothing: " a  b
        // " gives 2.
        if (!space && !in_word) ++words;
        in_word = !space;
    }
    return words;
}

std::string assemble_lines(std::vector<OcrLine> lines) {
    // Blank lines go before the median is taken, so their heights cannot shift the paragraph
    // threshold.
    std::erase_if(lines, [](const OcrLine& line) { return trim_white_space(line.text).empty(); });
    if (lines.empty()) return {};
    // Lines with equal top and left keep the order the engine gave them.
    std::stable_sort(lines.begin(), lines.end(), [](const OcrLine& a, const OcrLine& b) {
        if (less(a.top, b.top)) return true;
        if (less(b.top, a.top)) return false;
        return less(a.left, b.left);
    });
    std::vector<float> heights;
    heights.reserve(lines.size());
    for (const OcrLine& line : lines) heights.push_back(line.height);
    std::stable_sort(heights.begin(), heights.end(), less);
    // With an even count this is the upper of the two middle values: 10, 12, 20, 30 gives 20.
    const float median = heights[heights.size() / 2];
    // The floor of 1 keeps the threshold at 0.9 or more when heights are zero or tiny. For a
    // median of 20 it is about 18: below a line spanning 0 to 20, a line at 30 continues the
    // paragraph and one at 45 starts a new one.
    const double paragraph_gap = 0.9 * std::max<double>(median, 1.0);

    std::string result;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string text = trim_white_space(lines[i].text);
        if (i > 0) {
            const OcrLine& previous = lines[i - 1];
            // Distance from the previous line's bottom to this line's top; it is negative for
            // fragments side by side on one row, which therefore stay in the same paragraph.
            const double gap = double{lines[i].top} - (double{previous.top} + previous.height);
            if (gap > paragraph_gap) {
                result += "\n\n";
            } else if (!result.empty() && result.back() == '-' && begins_lower_case(text)) {
                // "trans-" followed by "lation" becomes "translation", while "Jean-" followed by
                // "Paul" keeps its hyphen and gets a space. The gap test comes first, so a hyphen
                // before a paragraph break stays.
                result.pop_back();
            } else {
                result += ' ';
            }
        }
        result += text;
    }
    return result;
}

Result<std::string> recognize_local(App& app, const RgbaImage& image) {
    OcrEngine& engine = app.services.ocr;
    if (engine.languages().empty()) return fail("no recognition language installed");
    const ImageSize fitted =
        fit_within(ImageSize{image.width, image.height}, engine.max_image_dimension());
    // An image that already fits goes to the engine untouched, sparing it a resampling pass.
    auto lines = fitted == ImageSize{image.width, image.height}
                     ? engine.recognize(image)
                     : engine.recognize(resize_image(image, fitted.width, fitted.height,
                                                     ResizeFilter::Triangle));
    if (!lines) return fail(lines.error());
    return assemble_lines(std::move(lines).value());
}

Result<std::string> recognize_snip_text(App& app, const RgbaImage& image) {
    const uint32_t factor = upscale_factor(image.height);
    const auto enlarged = [&](uint32_t side) {
        // Multiplied in 64 bits and capped, since a wrapped 32-bit product would ask for a tiny
        // image.
        return static_cast<uint32_t>(
            std::min<uint64_t>(uint64_t{side} * factor, std::numeric_limits<uint32_t>::max()));
    };
    const RgbaImage scaled = factor == 1
                                 ? image
                                 : resize_image(image, enlarged(image.width),
                                                enlarged(image.height), ResizeFilter::CatmullRom);

    auto local = recognize_local(app, scaled);
    if (local) {
        // A result of zero or one word is discarded without a log entry, and the cloud's answer or
        // error is returned in its place.
        if (count_words(*local) >= 2) {
            app.log("snip: local OCR " + std::to_string(local->size()) + " chars");
            return std::move(local).value();
        }
    } else {
        app.log("snip: local OCR unavailable (" + local.error() + "), trying cloud");
    }

    auto png = encode_png(scaled);
    if (!png) return fail(png.error());
    auto token = access_token(app);
    if (!token) return fail(token.error());
    auto answer =
        backend_send(app, BackendClient::Recognition,
                     json_request("POST", backend_url(app, backend_routes::kRecognition),
                                  user_headers(app, *token), Json{{"image", base64_encode(*png)}}));
    // The prefix marks a request that got no answer at all; an answer with an error status is
    // handled below.
    if (!answer) return fail("offline: " + answer.error());
    const Json body = parse_json(to_valid_utf8(answer->body));
    if (answer->status != 200) {
        // The body may be something other than an object, so its type is checked before the lookup
        // and the generic message stands in.
        if (body.is_object() && body.contains("message") && body["message"].is_string())
            return fail(body["message"].get<std::string>());
        return fail(kRecognitionFailed);
    }
    // A 200 answer without a text string counts as success with empty text.
    std::string text;
    if (body.is_object() && body.contains("text") && body["text"].is_string())
        text = body["text"].get<std::string>();
    app.log("snip: cloud OCR " + std::to_string(text.size()) + " chars");
    return text;
}

}  // namespace nelta
