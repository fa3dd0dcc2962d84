// Pixels passed between screen capture, recognition and the core's image code.
#pragma once

#include <cstdint>
#include <vector>

namespace nelta {

struct RgbaImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels;  // width * height * 4 bytes: R, G, B, A; rows top to bottom

    bool operator==(const RgbaImage&) const = default;
};

}  // namespace nelta
