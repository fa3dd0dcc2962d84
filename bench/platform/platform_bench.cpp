// Figures of the Linux platform layer, printed as medians (no thresholds): the key poller's CPU
// use at its 8 ms interval, the accessibility selection query cold and warm (alone, among other
// accessible applications, and right after the focus moved between them), and the simulated copy
// through the clipboard. Runs inside tests/env/desktop-session.sh --atspi.
#include <time.h>

#include <algorithm>
#include <cstdio>

#include "core/chord.h"
#include "core/clipboard_copy.h"
#include "platform/linux/atspi_selection_source.h"
#include "platform/linux/atspi_session.h"
#include "platform/linux/x11_clipboard.h"
#include "platform/linux/x11_foreground_window.h"
#include "platform/linux/x11_key_state.h"
#include "platform/linux/xtest_input_injector.h"
#include "tests/platform/platform_fixture.h"
#include "bench/timed.h"

namespace nelta::testing {
namespace {

using nelta::bench::median;
using nelta::bench::ms_since;

double thread_cpu_ms() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The poller's loop as the program runs it: sample, compare, sleep 8 ms; CPU per second of it.
void poller_cpu() {
    X11KeyState keys;
    KeyPoller poller;
    std::vector<double> percent, sample_us;
    for (int second = 0; second < 10; ++second) {
        const auto wall = std::chrono::steady_clock::now();
        const double cpu = thread_cpu_ms();
        while (ms_since(wall) < 1000) {
            const auto start = std::chrono::steady_clock::now();
            (void)poller.next(keys.snapshot());
            sample_us.push_back(ms_since(start) * 1000);
            std::this_thread::sleep_for(8ms);
        }
        percent.push_back((thread_cpu_ms() - cpu) / ms_since(wall) * 100);
    }
    std::printf(
        "poller: %.2f%% of one core (median of 10 one-second windows), %.0f us per sample\n",
        median(percent), median(sample_us));
}

// The document's selection, read once; its time in ms, or a negative time when the answer was
// not `expected`.
double timed_read(AtspiSelectionSource& source, const std::string& expected) {
    const auto start = std::chrono::steady_clock::now();
    const auto read = source.selection(16, 2s);
    const double ms = ms_since(start);
    return read && read->ranges == std::vector<std::string>{expected} ? ms : -1;
}

void accessibility_latency() {
    TextApp text_app({"--select", std::to_string(kBoldStart), std::to_string(kBoldEnd)});
    if (!text_app.ready()) {
        std::printf("accessibility: the test document did not start\n");
        return;
    }
    std::this_thread::sleep_for(500ms);  // let its accessible tree appear
    AtspiSelectionSource source(std::make_shared<atspi::Session>());
    auto start = std::chrono::steady_clock::now();
    const auto first = source.selection(16, 2s);
    const double cold = ms_since(start);
    std::vector<double> warm;
    for (int i = 0; i < 50; ++i) {
        start = std::chrono::steady_clock::now();
        (void)source.selection(16, 2s);
        warm.push_back(ms_since(start));
    }
    std::printf("accessibility selection: cold %.1f ms (%s), warm %.2f ms (median of 50)\n", cold,
                first ? "answered" : first.error().c_str(), median(warm));

    // A desktop has several accessible applications. The one started last is active, and it is
    // the last the registry lists.
    X11ForegroundWindow foreground;
    const auto first_window = foreground.foreground();
    std::vector<std::unique_ptr<TextApp>> others;
    for (int i = 0; i < 4; ++i) {
        others.push_back(std::make_unique<TextApp>(std::vector<std::string>{
            "--title", "Other " + std::to_string(i) + " - Text App", "--select", "0", "5"}));
        if (!others.back()->ready()) {
            std::printf("accessibility: another document did not start\n");
            return;
        }
    }
    const auto last_window = foreground.foreground();
    if (!first_window || !last_window) {
        std::printf("accessibility: no active window\n");
        return;
    }
    std::this_thread::sleep_for(500ms);
    AtspiSelectionSource among(std::make_shared<atspi::Session>());
    start = std::chrono::steady_clock::now();
    const bool first_read = timed_read(among, "Plain") >= 0;
    const double among_cold = ms_since(start);
    std::vector<double> among_warm;
    int wrong = first_read ? 0 : 1;
    for (int i = 0; i < 50; ++i) {
        const double ms = timed_read(among, "Plain");
        if (ms < 0) ++wrong;
        among_warm.push_back(std::max(ms, 0.0));
    }
    // Back and forth between the first document and the last: the first read after each switch.
    std::vector<double> switched;
    for (int i = 0; i < 20; ++i) {
        const bool to_first = i % 2 == 0;
        TextApp& now = to_first ? text_app : *others.back();
        TextApp& before = to_first ? *others.back() : text_app;
        activate_window(to_first ? first_window->id : last_window->id);
        if (!now.answers("await active", "active") ||
            !before.answers("await inactive", "inactive")) {
            std::printf("accessibility: the window manager did not switch windows\n");
            return;
        }
        // Selecting in one document drops the other's selection (the toolkit gives up its
        // selection with the primary one), so the document selects its text again.
        const std::string range =
            to_first ? std::to_string(kBoldStart) + " " + std::to_string(kBoldEnd) : "0 5";
        if (!now.answers("focus text " + range, "focused")) {
            std::printf("accessibility: the document did not select its text\n");
            return;
        }
        const double ms = timed_read(among, to_first ? "bold word" : "Plain");
        if (ms < 0) ++wrong;
        switched.push_back(std::max(ms, 0.0));
    }
    std::printf(
        "accessibility selection among 5 documents: cold %.1f ms, warm %.2f ms (median of 50), "
        "first read after a switch %.2f ms (median of 20); %d of 71 wrong\n",
        among_cold, median(among_warm), median(switched), wrong);
}

void clipboard_capture_latency() {
    TextApp text_app({"--select", std::to_string(kBoldStart), std::to_string(kBoldEnd)});
    if (!text_app.ready()) {
        std::printf("clipboard: the test document did not start\n");
        return;
    }
    X11Clipboard clipboard;
    XTestInputInjector input;
    X11KeyState keys;
    X11ForegroundWindow foreground;
    TestApp t({.keys = &keys, .input = &input, .foreground = &foreground, .clipboard = &clipboard});
    (void)clipboard.set_text("the user's text");
    std::vector<double> total, copy;
    int captured = 0;
    for (int i = 0; i < 20; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const CopyResult result = clipboard_copy(t.app);
        total.push_back(ms_since(start));
        copy.push_back(static_cast<double>(result.copy_ms));
        if (result.text == "bold word") ++captured;
    }
    std::printf(
        "clipboard fallback: %.1f ms per capture, copy %.0f ms (medians of 20; %d of 20 "
        "captured)\n",
        median(total), median(copy), captured);
}

}  // namespace
}  // namespace nelta::testing

int main() {
    using namespace nelta::testing;
    if (!nelta::x11::thread_display()) {
        std::fprintf(stderr, "no X display: run through tests/env/desktop-session.sh --atspi\n");
        return 1;
    }
    poller_cpu();
    accessibility_latency();
    clipboard_capture_latency();
    return 0;
}
