// Local text recognition with Tesseract. The recognition languages are the user's locale
// languages (LANGUAGE, LC_ALL, LC_MESSAGES, LANG) that have trained data installed, else English
// when that is installed; with none, recognition fails and the caller falls back to the cloud.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/ocr_engine.h"

namespace nelta {

// Tesseract's thread pool (OpenMP) makes recognition several times slower on few cores. The
// OpenMP runtime reads OMP_THREAD_LIMIT once, when the program is loaded, so a program that links
// Tesseract calls this first thing in main: when the variable is missing it sets it to 1 and
// starts the program again through /proc/self/exe with the same arguments. Returns only when the
// variable was already set, or when the restart failed (recognition then merely runs slower).
void limit_recognition_threads(char** argv);

// The BCP 47 language tags of the locale variables' values, in order, without repeats
// ("de_DE.UTF-8:fr" gives "de", "fr"; "C" and "POSIX" give nothing).
std::vector<std::string> locale_languages(const std::vector<std::string>& locale_values);

// Tesseract's name of the trained data for a BCP 47 language tag ("en" gives "eng"); none for a
// language Tesseract has no data for.
std::optional<std::string> tesseract_language(const std::string& tag);

// The folder of installed trained data: TESSDATA_PREFIX (or its "tessdata"), else the first
// system folder that holds any.
std::filesystem::path installed_data_dir();

// Safe to use from any thread: each thread gets its own engine, made on its first recognition.
class TesseractOcrEngine : public OcrEngine {
public:
    // Finds the trained-data folder (TESSDATA_PREFIX, then the system folders) and the languages.
    TesseractOcrEngine();
    // For tests: this data folder and these locale values instead of the environment's.
    TesseractOcrEngine(std::filesystem::path data_dir,
                       const std::vector<std::string>& locale_values);

    std::vector<std::string> languages() override;
    uint32_t max_image_dimension() override;
    Result<std::vector<OcrLine>> recognize(const RgbaImage& image) override;

private:
    std::filesystem::path data_dir_;
    std::vector<std::string> languages_;  // BCP 47 tags
    std::string tesseract_languages_;     // "eng+deu"
};

}  // namespace nelta
