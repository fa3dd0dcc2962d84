// Shared pieces of the platform tests: the desktop they need, the GTK test document, key presses
// through XTest, and an App whose services are fakes except the real ones under test.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <bitset>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/app.h"
#include "core/read_session.h"
#include "platform/fake/fake_audio_sessions.h"
#include "platform/fake/fake_clipboard.h"
#include "platform/fake/fake_credential_store.h"
#include "platform/fake/fake_foreground_window.h"
#include "platform/fake/fake_format_source.h"
#include "platform/fake/fake_global_shortcuts.h"
#include "platform/fake/fake_input_injector.h"
#include "platform/fake/fake_key_state.h"
#include "platform/fake/fake_ocr_engine.h"
#include "platform/fake/fake_process_tree.h"
#include "platform/fake/fake_screen.h"
#include "platform/fake/fake_selection_source.h"
#include "platform/fake/fake_shell.h"
#include "platform/fake/fake_sound_output.h"
#include "platform/fake/fixed_paths.h"
#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_headers.h"
#include "tests/platform/child_process.h"
#include "util/clock.h"

namespace nelta::testing {

using namespace std::chrono_literals;

// The tests run inside tests/env/desktop-session.sh; without its display they fail, loudly.
inline Display* desktop() {
    Display* display = x11::thread_display();
    if (!display) {
        ADD_FAILURE()
            << "no X display: run the platform tests through tests/env/desktop-session.sh";
    }
    return display;
}

// Polls until check() holds; false after the timeout.
inline bool eventually(const std::function<bool()>& check, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (check()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return check();
}

// Presses or releases a key by keysym through XTest, delivered when it returns. The key is
// looked up in the current map: a test before may have changed it.
inline void key(KeySym sym, bool down) {
    Display* display = desktop();
    ASSERT_NE(display, nullptr);
    x11::keyboard_mapping_changes(display);
    XTestFakeKeyEvent(display, XKeysymToKeycode(display, sym), down ? True : False, CurrentTime);
    XSync(display, False);
}

inline void tap(std::initializer_list<KeySym> chord) {
    for (KeySym sym : chord) key(sym, true);
    for (auto it = std::rbegin(chord); it != std::rend(chord); ++it) key(*it, false);
}

// The desktop's own keyboard device, which stands for the user's hands: key() above goes through
// the XTEST device, like the program's own injected keys, and the server keeps each device's keys
// apart. Whatever is still held is let go when the object goes away.
class PhysicalKeyboard {
public:
    PhysicalKeyboard() : display_(desktop()) {
        if (!display_) return;
        int count = 0;
        XDeviceInfo* devices = XListInputDevices(display_, &count);
        for (int i = 0; i < count && !device_; ++i) {
            const std::string name = devices[i].name ? devices[i].name : "";
            if (devices[i].use == IsXExtensionKeyboard && name.find("XTEST") == std::string::npos)
                device_ = XOpenDevice(display_, devices[i].id);
        }
        if (devices) XFreeDeviceList(devices);
    }
    ~PhysicalKeyboard() {
        if (!device_) return;
        for (KeySym sym : held_) send(sym, false);
        XCloseDevice(display_, device_);
    }
    PhysicalKeyboard(const PhysicalKeyboard&) = delete;
    PhysicalKeyboard& operator=(const PhysicalKeyboard&) = delete;

    bool found() const { return device_ != nullptr; }
    void press(KeySym sym) {
        send(sym, true);
        held_.push_back(sym);
    }
    void release(KeySym sym) {
        send(sym, false);
        held_.erase(std::remove(held_.begin(), held_.end(), sym), held_.end());
    }

private:
    void send(KeySym sym, bool down) {
        x11::keyboard_mapping_changes(display_);
        XTestFakeDeviceKeyEvent(display_, device_, XKeysymToKeycode(display_, sym), down, nullptr,
                                0, CurrentTime);
        XSync(display_, False);
    }

    Display* display_;
    XDevice* device_ = nullptr;
    std::vector<KeySym> held_;
};

// The server's combined key map: what every application sees held, by key code.
inline std::bitset<256> keys_the_server_holds() {
    std::bitset<256> down;
    Display* display = desktop();
    if (!display) return down;
    char keymap[32] = {};
    XQueryKeymap(display, keymap);
    for (size_t code = 0; code < down.size(); ++code) {
        if (keymap[code / 8] & (1 << (code % 8))) down.set(code);
    }
    return down;
}

// The GTK document; ready() once its window is active with the requested focus and selection.
// Its text: "Plain start with a bold word and an italic word.\nA larger line follows here."
class TextApp {
public:
    explicit TextApp(std::vector<std::string> arguments = {}) {
        std::vector<std::string> argv{NELTA_TEXT_APP};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        process_ = std::make_unique<ChildProcess>(argv);
        ready_ = process_->wait_for_line("ready", 15s);
    }
    bool ready() const { return ready_; }
    ChildProcess& process() { return *process_; }
    pid_t pid() const { return process_->pid(); }

    // Sends the document a request and waits for its answer.
    bool answers(const std::string& request, const std::string& answer) {
        process_->send_line(request);
        return process_->wait_for_line(answer, 5s);
    }

    // The clipboard text as the app reads it (a JSON string, or "null").
    std::string clipboard() {
        process_->send_line("clipboard");
        auto line = process_->read_line(5s);
        return line && line->rfind("clipboard ", 0) == 0 ? line->substr(10) : "<no answer>";
    }

private:
    std::unique_ptr<ChildProcess> process_;
    bool ready_ = false;
};

// Asks the window manager to activate a window, as a pager would (honoured at once).
inline void activate_window(uint64_t window) {
    Display* display = desktop();
    if (!display) return;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = static_cast<Window>(window);
    event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;
    XSendEvent(display, DefaultRootWindow(display), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XSync(display, False);
}

inline constexpr int kBoldStart = 19;  // "bold word"
inline constexpr int kBoldEnd = 28;

// Runs a command and returns its standard output (the platform tests' other X clients: xclip).
inline std::string output_of(std::vector<std::string> argv,
                             std::chrono::milliseconds timeout = 5s) {
    ChildProcess child(argv);
    return child.read_all(timeout);
}

// The core over fakes, except the real services a test passes in.
struct RealServices {
    GlobalShortcuts* shortcuts = nullptr;
    KeyState* keys = nullptr;
    InputInjector* input = nullptr;
    ForegroundWindow* foreground = nullptr;
    Clipboard* clipboard = nullptr;
    SelectionSource* selection = nullptr;
    FormatSource* formats = nullptr;
};

struct TestApp {
    explicit TestApp(RealServices real)
        : root(std::filesystem::temp_directory_path() /
               ("nelta-platform-test-" + std::to_string(::getpid()) + "-" +
                std::to_string(counter()++))),
          paths(root / "config", root / "data", root / "tmp"),
          app(default_build_config(),
              PlatformServices{.shell = shell,
                               .shortcuts = real.shortcuts ? *real.shortcuts : fake_shortcuts,
                               .keys = real.keys ? *real.keys : fake_keys,
                               .input = real.input ? *real.input : fake_input,
                               .foreground = real.foreground ? *real.foreground : fake_foreground,
                               .clipboard = real.clipboard ? *real.clipboard : fake_clipboard,
                               .selection = real.selection ? *real.selection : fake_selection,
                               .formats = real.formats ? *real.formats : fake_formats,
                               .audio = audio,
                               .sound = sound,
                               .processes = processes,
                               .screen = screen,
                               .ocr = ocr,
                               .credentials = credentials,
                               .paths = paths,
                               .clock = clock},
              2) {
        std::filesystem::create_directories(root / "config");
        processes.set_current_process_id(static_cast<uint32_t>(::getpid()));
        Settings settings;
        settings.hotkey = "Ctrl+Alt";
        settings.snipHotkey = "Ctrl+Alt+Shift";
        app.create_state(settings, std::nullopt);
    }
    ~TestApp() {
        app.reads.reset();
        app.wait_idle();
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    std::string log() const {
        std::ifstream in(root / "config" / "nelta.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    bool log_contains(const std::string& line, std::chrono::milliseconds timeout = 5s) const {
        return eventually([&] { return log().find(line) != std::string::npos; }, timeout);
    }

    static int& counter() {
        static int n = 0;
        return n;
    }

    std::filesystem::path root;
    FakeShell shell;
    FakeGlobalShortcuts fake_shortcuts;
    FakeKeyState fake_keys;
    FakeInputInjector fake_input;
    FakeForegroundWindow fake_foreground;
    FakeClipboard fake_clipboard;
    FakeSelectionSource fake_selection;
    FakeFormatSource fake_formats;
    FakeAudioSessions audio;
    FakeSoundOutput sound;
    FakeProcessTree processes;
    FakeScreen screen;
    FakeOcrEngine ocr;
    FakeCredentialStore credentials;
    FixedPaths paths;
    SystemClock clock;
    App app;
};

}  // namespace nelta::testing
