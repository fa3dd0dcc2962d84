/*
 * Answers recognition calls with scripted lines or a failure and stores the image of each call.
 * One mutex guards script and images, so a test can change the script while another thread
 * recognises.
 */
#include "platform/fake/fake_ocr_engine.h"

namespace nelta {

void FakeOcrEngine::set_lines(std::vector<OcrLine> lines) {
    std::lock_guard lock(mutex_);
    lines_ = std::move(lines);
}

void FakeOcrEngine::fail_with(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
}

void FakeOcrEngine::set_languages(std::vector<std::string> languages) {
    std::lock_guard lock(mutex_);
    languages_ = std::move(languages);
}

void FakeOcrEngine::set_max_image_dimension(uint32_t dimension) {
    std::lock_guard lock(mutex_);
    max_dimension_ = dimension;
}

std::vector<RgbaImage> FakeOcrEngine::images() const {
    std::lock_guard lock(mutex_);
    return images_;
}

std::vector<std::string> FakeOcrEngine::languages() {
    std::lock_guard lock(mutex_);
    return languages_;
}

uint32_t FakeOcrEngine::max_image_dimension() {
    std::lock_guard lock(mutex_);
    return max_dimension_;
}

Result<std::vector<OcrLine>> FakeOcrEngine::recognize(const RgbaImage& image) {
    std::lock_guard lock(mutex_);
    images_.push_back(image);
    // The checks have an order: a missing language hides an oversized image, and both hide the
    // scripted error.
    if (languages_.empty()) return fail("no recognition language installed");
    // The limit itself is allowed: at 4000, a 4000x4000 image passes and a 4001x10 one fails.
    if (image.width > max_dimension_ || image.height > max_dimension_) {
        return fail("image larger than the recogniser accepts");
    }
    if (error_) return fail(*error_);
    return lines_;
}

}  // namespace nelta
