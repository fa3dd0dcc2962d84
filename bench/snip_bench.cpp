// The snip's image work in the core: enlarging a small snip for recognition and encoding the
// PNG that the cloud recognition receives.
#include <benchmark/benchmark.h>

#include "core/ocr.h"

namespace {

// A paragraph-sized snip (1200 x 300) with a little texture, so the PNG encoder has work to do.
nelta::RgbaImage paragraph_snip() {
    nelta::RgbaImage image{1200, 300, {}};
    image.pixels.reserve(1200 * 300 * 4);
    for (uint32_t y = 0; y < 300; ++y) {
        for (uint32_t x = 0; x < 1200; ++x) {
            const auto ink =
                static_cast<uint8_t>(((x / 3) % 7 == 0 && (y / 20) % 2 == 0) ? 30 : 245);
            image.pixels.insert(image.pixels.end(), {ink, ink, ink, 255});
        }
    }
    return image;
}

void BM_SnipUpscaleCatmullRom(benchmark::State& state) {
    const auto image = paragraph_snip();
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            nelta::resize_image(image, 2400, 600, nelta::ResizeFilter::CatmullRom));
    }
}
BENCHMARK(BM_SnipUpscaleCatmullRom)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_SnipPngEncode(benchmark::State& state) {
    const auto image =
        nelta::resize_image(paragraph_snip(), 2400, 600, nelta::ResizeFilter::CatmullRom);
    for (auto _ : state) benchmark::DoNotOptimize(nelta::encode_png(image));
}
BENCHMARK(BM_SnipPngEncode)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
