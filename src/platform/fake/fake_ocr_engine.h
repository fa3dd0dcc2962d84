// A recogniser with scripted lines; keeps every image it was given (to check scaling upstream).
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "platform/ocr_engine.h"

namespace nelta {

class FakeOcrEngine : public OcrEngine {
public:
    void set_lines(std::vector<OcrLine> lines);
    // While set, recognize fails with this text.
    void fail_with(std::optional<std::string> error);
    // {"en"} until set; empty makes recognize fail as with no installed language.
    void set_languages(std::vector<std::string> languages);
    void set_max_image_dimension(uint32_t dimension);  // 4000 until set

    std::vector<RgbaImage> images() const;  // every image given to recognize, in order

    std::vector<std::string> languages() override;
    uint32_t max_image_dimension() override;
    Result<std::vector<OcrLine>> recognize(const RgbaImage& image) override;

private:
    mutable std::mutex mutex_;
    std::vector<OcrLine> lines_;
    std::optional<std::string> error_;
    std::vector<std::string> languages_{"en"};
    uint32_t max_dimension_ = 4000;
    std::vector<RgbaImage> images_;
};

}  // namespace nelta
