// Images of known text, drawn at test time from a TrueType font: dark text on a light page, the
// way a snip of a document or a web page looks.
#pragma once

#include <string>
#include <vector>

#include "platform/rgba_image.h"

namespace nelta::testing {

// One line of ASCII text per entry, `pixel_height` pixels high, lines 1.4 × that apart; an empty
// entry leaves one blank line (a paragraph break). Fails the calling test when the font is missing.
RgbaImage render_text(const std::vector<std::string>& lines, float pixel_height);

}  // namespace nelta::testing
