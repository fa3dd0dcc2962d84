// Figures of the snip on the real platform services, printed as medians (no thresholds): the
// capture of one 1920 x 1080 monitor, local recognition of a paragraph-sized region, and the
// whole snip from the release of the mouse button to "nelta:read" (its fixed 120 ms pause
// included). Runs inside tests/env/desktop-session.sh with a 1920 x 1080 screen.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "core/app.h"
#include "core/ocr.h"
#include "core/settings.h"
#include "core/snip.h"
#include "core/test_support.h"
#include "core/windows.h"
#include "platform/linux/tesseract_ocr_engine.h"
#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_screen.h"
#include "text_image.h"
#include "bench/timed.h"

namespace nelta::testing {
namespace {

using nelta::bench::median;
using nelta::bench::ms_since;

// The core with the real screen and recogniser behind a windowless shell.
struct SnipApp : FakeServices {
    SnipApp()
        : paths(root.path() / "config", root.path() / "data", root.path() / "tmp"),
          app(default_build_config(),
              services(paths, clock, real_screen, engine),
              1) {
        app.create_state(default_settings(), std::nullopt);
    }

    TempDir root;
    X11Screen real_screen;
    TesseractOcrEngine engine{installed_data_dir(), {"en_US.UTF-8"}};
    FixedPaths paths;
    SystemClock clock;
    App app;
};

// Puts the image on the screen at (x, y) as a window the window manager leaves alone.
void show_image(Display* display, const RgbaImage& image, int x, int y) {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    const Window window =
        XCreateWindow(display, DefaultRootWindow(display), x, y, image.width, image.height, 0,
                      CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
    XMapRaised(display, window);
    XSync(display, False);
    std::vector<char> bgrx(image.pixels.size());
    for (size_t i = 0; i < image.pixels.size(); i += 4) {
        bgrx[i] = static_cast<char>(image.pixels[i + 2]);
        bgrx[i + 1] = static_cast<char>(image.pixels[i + 1]);
        bgrx[i + 2] = static_cast<char>(image.pixels[i]);
    }
    const int screen = DefaultScreen(display);
    XImage* ximage = XCreateImage(display, DefaultVisual(display, screen), 24, ZPixmap, 0,
                                  bgrx.data(), image.width, image.height, 32, 0);
    GC gc = XCreateGC(display, window, 0, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // mapped before drawing
    XPutImage(display, window, gc, ximage, 0, 0, 0, 0, image.width, image.height);
    XSync(display, False);
    ximage->data = nullptr;  // the vector owns the pixels
    XDestroyImage(ximage);
    XFreeGC(display, gc);
}

int run() {
    auto connection = x11::Connection::open();
    if (!connection) {
        std::printf("snip bench: %s (run it inside tests/env/desktop-session.sh)\n",
                    connection.error().c_str());
        return 1;
    }
    SnipApp snip;
    if (snip.engine.languages().empty()) {
        std::printf("snip bench: English recognition data is not installed\n");
        return 1;
    }
    std::vector<double> capture_ms;
    for (int i = 0; i < 20; ++i) {
        const auto start = std::chrono::steady_clock::now();
        auto image = snip.real_screen.capture(ScreenArea{0, 0, 1920, 1080});
        capture_ms.push_back(ms_since(start));
        if (!image) {
            std::printf("snip bench: capture failed: %s\n", image.error().c_str());
            return 1;
        }
    }
    std::printf("capture of one 1920x1080 monitor: %.1f ms (median of 20)\n", median(capture_ms));

    // About 1200 x 300: four lines of text at a common screen size.
    const RgbaImage paragraph =
        render_text({"Reading aids help people who find long passages of small",
                     "text tiring. A snip turns any part of the screen into words",
                     "that can be read aloud, even inside pictures and videos that",
                     "offer no way to select their text with the mouse pointer."},
                    42);
    std::vector<double> recognize_ms;
    for (int i = 0; i < 5; ++i) {
        const auto start = std::chrono::steady_clock::now();
        auto text = recognize_local(snip.app, paragraph);
        recognize_ms.push_back(ms_since(start));
        if (!text) {
            std::printf("snip bench: recognition failed: %s\n", text.error().c_str());
            return 1;
        }
    }
    std::printf("local recognition of %ux%u: %.0f ms (median of 5)\n", paragraph.width,
                paragraph.height, median(recognize_ms));

    show_image((*connection)->display(), paragraph, 100, 100);
    show_snip_overlay(snip.app);
    std::vector<double> snip_ms;
    for (int i = 0; i < 5; ++i) {
        (void)snip.shell.show_window(kSnipLabel);
        snip.shell.clear_records();
        const auto start = std::chrono::steady_clock::now();
        const SnipRequest drag{100, 100, static_cast<double>(paragraph.width),
                               static_cast<double>(paragraph.height), 1};
        if (auto done = snip_capture(snip.app, drag); !done) {
            std::printf("snip bench: snip failed: %s\n", done.error().c_str());
            return 1;
        }
        snip_ms.push_back(ms_since(start));
    }
    std::printf("snip from release to nelta:read: %.0f ms (median of 5, 120 ms pause included)\n",
                median(snip_ms));
    return 0;
}

}  // namespace
}  // namespace nelta::testing

int main(int, char** argv) {
    // As the program does: recognition with one OpenMP thread.
    nelta::limit_recognition_threads(argv);
    // Standard error carries the log lines of every snip; keep the figures readable.
    std::fflush(stderr);
    if (!std::freopen("/dev/null", "w", stderr)) return 1;
    return nelta::testing::run();
}
