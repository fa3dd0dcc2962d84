/*
 * Reads the text out of a PNG held in memory. The signature and the sizes in the header are
 * checked by hand first, so Leptonica decodes only images within the limits. The calling thread's
 * own Tesseract engine then does the recognition; it is created on first use and kept until the
 * thread ends. Calls on one thread share that engine, so each clears its page before returning the
 * text.
 */
#include "server/ocr.h"

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>

#include <memory>

namespace nelta::server {
namespace {

// The bytes pass through unsigned char because a signed one from 0x80 up would spill ones into the
// higher bits. 00 00 07 80 gives 1920. The caller ensures that four bytes are there.
unsigned read_be32(std::string_view bytes, size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(bytes[at])) << 24 |
           static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 1])) << 16 |
           static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 2])) << 8 |
           static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 3]));
}

// One engine per thread: a Tesseract engine must not be shared between threads, and loading the
// language data for every request would cost more than the recognition itself.
tesseract::TessBaseAPI* thread_engine() {
    struct Holder {
        std::unique_ptr<tesseract::TessBaseAPI> api;
        // Remembers a failed load, so later calls on this thread return null at once instead of
        // trying again.
        bool failed = false;
        ~Holder() {
            if (api) api->End();
        }
    };
    thread_local Holder holder;
    if (!holder.api && !holder.failed) {
        auto api = std::make_unique<tesseract::TessBaseAPI>();
        if (api->Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY) != 0) {
            holder.failed = true;
            return nullptr;
        }
        api->SetPageSegMode(tesseract::PSM_AUTO);
        // Keep the engine's diagnostics ("Estimating resolution …") out of the service's log.
        api->SetVariable("debug_file", "/dev/null");
        holder.api = std::move(api);
    }
    return holder.api.get();
}

}  // namespace

Result<std::string> recognize_png(std::string_view png) {
    // A static initialiser runs once even when threads arrive together, and before the first
    // decode.
    static const bool quiet = (setMsgSeverity(L_SEVERITY_NONE), true);
    (void)quiet;
    static constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
    // 33 bytes are the 8 of the signature and the 25 of the IHDR chunk, whose type stands at 12,
    // width at 16 and height at 20.
    if (png.size() < 33 || png.substr(0, 8) != kSignature || png.substr(12, 4) != "IHDR") {
        return fail("The image is not a PNG.");
    }
    const unsigned width = read_be32(png, 16);
    const unsigned height = read_be32(png, 20);
    // Both limits matter: 12000 by 12000 passes the side test but has 144 million pixels.
    if (width == 0 || height == 0 || width > kMaxImageSide || height > kMaxImageSide ||
        static_cast<unsigned long>(width) * height > kMaxImagePixels) {
        return fail("The image is too large to recognise.");
    }
    struct PixDeleter {
        void operator()(Pix* pix) const { pixDestroy(&pix); }
    };
    std::unique_ptr<Pix, PixDeleter> pix(
        pixReadMemPng(reinterpret_cast<const l_uint8*>(png.data()), png.size()));
    if (!pix) return fail("The image could not be read.");
    tesseract::TessBaseAPI* api = thread_engine();
    if (!api) return fail("Text recognition is not available on this service.");
    api->SetImage(pix.get());
    std::unique_ptr<char[]> text(api->GetUTF8Text());
    // Drops the image and results but keeps the language data. It comes before the test below so
    // that a failed recognition is cleared too.
    api->Clear();
    if (!text) return fail("Text recognition failed.");
    return std::string(text.get());
}

}  // namespace nelta::server
