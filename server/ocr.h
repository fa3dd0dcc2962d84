// Text recognition with Tesseract. The process must have OMP_THREAD_LIMIT=1 in its environment
// before libgomp loads (main sees to it): OpenMP threads make recognition several times slower on
// a machine with few cores.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/result.h"

namespace nelta::server {

// Largest side and pixel count accepted, checked from the PNG header before decoding. Recognition
// holds about ten bytes per pixel at its peak; a 6K screen (about 20 megapixels) still fits.
inline constexpr unsigned kMaxImageSide = 12000;
inline constexpr unsigned long kMaxImagePixels = 25'000'000;
// Recognitions running at once; the others wait, so that the memory they take stays bounded
// however many clients ask.
inline constexpr std::ptrdiff_t kConcurrentRecognitions = 2;

// Recognises English text in PNG bytes. Failures are messages for the caller ("The image is
// not a PNG.").
Result<std::string> recognize_png(std::string_view png);

}  // namespace nelta::server
