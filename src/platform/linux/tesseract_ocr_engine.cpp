/*
 * Recognises text in an RGBA image on the local machine, using one cached Tesseract engine per
 * thread. The constructor turns locale values into language tags, keeps those whose trained data
 * exists in the chosen folder, and joins their Tesseract names into one string. recognize checks
 * the image, reuses or loads the thread's engine for that folder and language string, and then
 * folds the recognised words into lines with bounding boxes. limit_recognition_threads stands
 * apart from this and has to run before any of it, because it restarts the process.
 */
#include "platform/linux/tesseract_ocr_engine.h"

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <cstdlib>
#include <map>
#include <memory>
#include <string_view>

#include "util/unicode.h"

namespace nelta {
namespace {

constexpr const char* kThreadLimitVariable = "OMP_THREAD_LIMIT";

// BCP 47 primary tags and the names of Tesseract's trained data for them.
const std::map<std::string, std::string>& language_names() {
    // Built on the first call and shared afterwards; C++ makes that first initialisation
    // thread-safe. Several tags may share one value (nb, nn and no all give nor), so callers that
    // need distinct data must remove repeats by value, as the constructor does.
    static const std::map<std::string, std::string> names{
        {"af", "afr"},     {"ar", "ara"}, {"bg", "bul"}, {"ca", "cat"}, {"cs", "ces"},
        {"cy", "cym"},     {"da", "dan"}, {"de", "deu"}, {"el", "ell"}, {"en", "eng"},
        {"es", "spa"},     {"et", "est"}, {"eu", "eus"}, {"fa", "fas"}, {"fi", "fin"},
        {"fr", "fra"},     {"ga", "gle"}, {"gl", "glg"}, {"he", "heb"}, {"hi", "hin"},
        {"hr", "hrv"},     {"hu", "hun"}, {"id", "ind"}, {"is", "isl"}, {"it", "ita"},
        {"ja", "jpn"},     {"ko", "kor"}, {"lt", "lit"}, {"lv", "lav"}, {"ms", "msa"},
        {"mt", "mlt"},     {"nb", "nor"}, {"nl", "nld"}, {"nn", "nor"}, {"no", "nor"},
        {"pl", "pol"},     {"pt", "por"}, {"ro", "ron"}, {"ru", "rus"}, {"sk", "slk"},
        {"sl", "slv"},     {"sq", "sqi"}, {"sr", "srp"}, {"sv", "swe"}, {"sw", "swa"},
        {"ta", "tam"},     {"th", "tha"}, {"tr", "tur"}, {"uk", "ukr"}, {"vi", "vie"},
        {"zh", "chi_sim"},
    };
    return names;
}

std::vector<std::string> environment_locale_values() {
    std::vector<std::string> values;
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        // A variable that is set but empty counts as missing. The order of the names becomes the
        // order of preference among the languages.
        if (const char* value = std::getenv(name); value && *value) values.emplace_back(value);
    }
    return values;
}

}  // namespace

// Looks for eng or osd data as proof that a folder is really in use. When no folder has either,
// the first candidate is returned anyway, so the constructor finds no languages there and
// recognize reports the failure.
std::filesystem::path installed_data_dir() {
    std::vector<std::filesystem::path> candidates;
    if (const char* prefix = std::getenv("TESSDATA_PREFIX"); prefix && *prefix) {
        candidates.emplace_back(prefix);
        candidates.emplace_back(std::filesystem::path(prefix) / "tessdata");
    }
    for (const char* dir :
         {"/usr/share/tesseract-ocr/5/tessdata", "/usr/share/tesseract-ocr/4.00/tessdata",
          "/usr/share/tessdata", "/usr/local/share/tessdata"}) {
        candidates.emplace_back(dir);
    }
    for (const auto& dir : candidates) {
        // The error_code overload keeps an unreadable folder from throwing; it simply counts as
        // not holding the file.
        std::error_code ignored;
        if (std::filesystem::exists(dir / "eng.traineddata", ignored) ||
            std::filesystem::exists(dir / "osd.traineddata", ignored)) {
            return dir;
        }
    }
    return candidates.empty() ? std::filesystem::path() : candidates.front();
}

namespace {

// One engine per thread, for one data folder and language set.
struct ThreadEngine {
    // Data folder and language string the engine was loaded with; a different key forces a reload.
    std::string key;
    std::unique_ptr<tesseract::TessBaseAPI> api;
};

}  // namespace

void limit_recognition_threads(char** argv) {
    // This check also ends the restart: the new process inherits the variable and returns here
    // instead of starting itself again.
    if (std::getenv(kThreadLimitVariable)) return;
    if (::setenv(kThreadLimitVariable, "1", 1) != 0) return;
    ::execv("/proc/self/exe", argv);
    // Still here: the restart failed; the variable is set for child processes at least.
}

std::vector<std::string> locale_languages(const std::vector<std::string>& locale_values) {
    std::vector<std::string> tags;
    for (const std::string& value : locale_values) {
        size_t start = 0;
        while (start <= value.size()) {
            // A missing colon gives npos, which min turns into the end of the string. For
            // "de_DE.UTF-8:fr" the first item ends at 11 and the second at 14; start then becomes
            // 15, past the size, and the loop stops.
            const size_t end = std::min(value.find(':', start), value.size());
            std::string item = value.substr(start, end - start);
            start = end + 1;
            const size_t cut = item.find_first_of("_.@-");
            // Cuts territory, encoding and modifier, so "pt_BR.UTF-8" becomes "pt" and "C.UTF-8"
            // becomes "c", which the next line drops. Without a separator, cut is npos and the
            // whole item is kept.
            const std::string tag = ascii_lower(std::string_view(item).substr(0, cut));
            if (tag.empty() || tag == "c" || tag == "posix") continue;
            if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(tag);
        }
    }
    return tags;
}

std::optional<std::string> tesseract_language(const std::string& tag) {
    const auto found = language_names().find(tag);
    if (found == language_names().end()) return std::nullopt;
    return found->second;
}

TesseractOcrEngine::TesseractOcrEngine()
    : TesseractOcrEngine(installed_data_dir(), environment_locale_values()) {}

TesseractOcrEngine::TesseractOcrEngine(std::filesystem::path data_dir,
                                       const std::vector<std::string>& locale_values)
    : data_dir_(std::move(data_dir)) {
    const auto installed = [&](const std::string& name) {
        std::error_code ignored;
        return std::filesystem::exists(data_dir_ / (name + ".traineddata"), ignored);
    };
    std::vector<std::string> names;
    for (const std::string& tag : locale_languages(locale_values)) {
        const auto name = tesseract_language(tag);
        if (!name || !installed(*name)) continue;
        // Repeats are judged by data name, not by tag: with "nb:nn" both map to nor, so nor is
        // loaded once and only "nb" is reported as a language.
        if (std::find(names.begin(), names.end(), *name) != names.end()) continue;
        names.push_back(*name);
        languages_.push_back(tag);
    }
    if (names.empty() && installed("eng")) {
        names.push_back("eng");
        languages_.push_back("en");
    }
    for (const std::string& name : names) {
        // Tesseract takes several languages as one string joined with plus signs, here in the
        // user's order of preference.
        if (!tesseract_languages_.empty()) tesseract_languages_ += '+';
        tesseract_languages_ += name;
    }
}

std::vector<std::string> TesseractOcrEngine::languages() {
    return languages_;
}

// Tesseract keeps coordinates in 16 bits; far below that, time and memory are the real bound.
uint32_t TesseractOcrEngine::max_image_dimension() {
    return 8192;
}

Result<std::vector<OcrLine>> TesseractOcrEngine::recognize(const RgbaImage& image) {
    if (languages_.empty()) return fail("no recognition language installed");
    // Widening to size_t before multiplying keeps the expected byte count from wrapping in 32
    // bits. The check guarantees four bytes per pixel and no row padding, which SetImage below is
    // told to rely on.
    if (image.width == 0 || image.height == 0 ||
        image.pixels.size() != size_t{image.width} * image.height * 4) {
        return fail("the image is empty");
    }
    if (image.width > max_image_dimension() || image.height > max_image_dimension())
        return fail("image larger than the recogniser accepts");

    // Shared by all TesseractOcrEngine objects used on this thread, hence the key: an object with
    // another folder or language set replaces the engine instead of using the wrong one.
    thread_local ThreadEngine engine;
    const std::string key = data_dir_.string() + "\n" + tesseract_languages_;
    if (!engine.api || engine.key != key) {
        // Leptonica reports to standard error unless told otherwise; we report through results.
        setMsgSeverity(L_SEVERITY_NONE);
        auto api = std::make_unique<tesseract::TessBaseAPI>();
        // Tesseract's diagnostics go to its debug file; set before Init so loading is silent too.
        std::vector<std::string> names{"debug_file"}, values{"/dev/null"};
        if (api->Init(data_dir_.c_str(), tesseract_languages_.c_str(), tesseract::OEM_DEFAULT,
                      nullptr, 0, &names, &values, false) != 0) {
            // Drops the previous engine too, so the next call on this thread tries to load again.
            engine = ThreadEngine{};
            return fail("the recogniser could not load its data for " + tesseract_languages_);
        }
        engine = ThreadEngine{key, std::move(api)};
    }
    tesseract::TessBaseAPI& api = *engine.api;
    api.SetPageSegMode(tesseract::PSM_AUTO);
    api.SetImage(image.pixels.data(), static_cast<int>(image.width), static_cast<int>(image.height),
                 4, static_cast<int>(image.width * 4));
    // Screen text has no physical resolution; this is what the recogniser is tuned for.
    api.SetSourceResolution(300);
    if (api.Recognize(nullptr) != 0) {
        api.Clear();
        return fail("text recognition failed");
    }

    std::vector<OcrLine> lines;
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    struct Box {
        // Starts inside out, so the first word's min and max set all four edges.
        float left = FLT_MAX, top = FLT_MAX, right = -FLT_MAX, bottom = -FLT_MAX;
    };
    std::string text;
    Box box;
    bool open = false;
    // Stores the collected line, if it has text, and resets the state for the next. Words at
    // (10,5)-(40,20) and (45,4)-(90,21) give left 10, top 4, width 80 and height 17.
    const auto close_line = [&] {
        if (open && !text.empty()) {
            lines.push_back(
                OcrLine{text, box.left, box.top, box.right - box.left, box.bottom - box.top});
        }
        text.clear();
        box = Box{};
        open = false;
    };
    if (it) {
        do {
            // Tested before a word can be skipped, so a line whose first word is empty or has no
            // box still separates from the line before. The continue statements below jump to the
            // loop condition, so Next still advances.
            if (it->IsAtBeginningOf(tesseract::RIL_TEXTLINE)) {
                close_line();
                open = true;
            }
            std::unique_ptr<char[]> word(it->GetUTF8Text(tesseract::RIL_WORD));
            if (!word || word[0] == '\0') continue;
            int left = 0, top = 0, right = 0, bottom = 0;
            if (!it->BoundingBox(tesseract::RIL_WORD, &left, &top, &right, &bottom)) continue;
            if (!text.empty()) text += ' ';
            text += word.get();
            box.left = std::min(box.left, static_cast<float>(left));
            box.top = std::min(box.top, static_cast<float>(top));
            box.right = std::max(box.right, static_cast<float>(right));
            box.bottom = std::max(box.bottom, static_cast<float>(bottom));
        } while (it->Next(tesseract::RIL_WORD));
    }
    // The last line has no following line start to close it.
    close_line();
    // Frees this image's results but keeps the loaded language data for the next call.
    api.Clear();
    return lines;
}

}  // namespace nelta
