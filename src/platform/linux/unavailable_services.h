// Services whose Linux implementation is not part of this build yet. Each answers as its contract
// says a failure answers (nothing found, all keys up, "not available"), so the program runs with
// the services that exist and a feature without its service fails honestly instead of pretending.
#pragma once

#include "platform/clipboard.h"
#include "platform/credential_store.h"
#include "platform/foreground_window.h"
#include "platform/format_source.h"
#include "platform/global_shortcuts.h"
#include "platform/input_injector.h"
#include "platform/key_state.h"
#include "platform/ocr_engine.h"
#include "platform/screen.h"
#include "platform/selection_source.h"

namespace nelta {

class UnavailableKeyState : public KeyState {
public:
    KeySnapshot snapshot() override;
    uint8_t physical_modifiers() override;
};

class UnavailableGlobalShortcuts : public GlobalShortcuts {
public:
    Status register_shortcut(const KeyCombination& combination,
                             std::function<void(ShortcutEvent)> handler) override;
    Status unregister_all() override;
};

class UnavailableInputInjector : public InputInjector {
public:
    Status key_down(InjectKey key) override;
    Status key_up(InjectKey key) override;
};

class UnavailableForegroundWindow : public ForegroundWindow {
public:
    std::optional<ForegroundWindowInfo> foreground() override;
};

class UnavailableClipboard : public Clipboard {
public:
    Result<std::string> text(std::chrono::milliseconds timeout) override;
    Result<std::vector<uint8_t>> image_png(std::chrono::milliseconds timeout) override;
    Result<std::vector<std::string>> files(std::chrono::milliseconds timeout) override;
    Result<std::string> primary_text(std::chrono::milliseconds timeout) override;
    uint64_t change_count() override;
    ClipboardContent save(std::chrono::milliseconds timeout) override;
    Status restore(const ClipboardContent& content) override;
    Status set_text(const std::string& text) override;
    Status clear() override;
};

class UnavailableSelectionSource : public SelectionSource {
public:
    Status warm_up(std::chrono::milliseconds timeout) override;
    Result<FocusedSelection> selection(size_t max_ranges,
                                       std::chrono::milliseconds timeout) override;
};

class UnavailableFormatSource : public FormatSource {
public:
    Result<StyledSelection> styled_selection(size_t max_ranges, size_t max_runs,
                                             std::chrono::milliseconds budget) override;
};

class UnavailableScreen : public Screen {
public:
    Result<std::vector<MonitorRect>> monitors() override;
    Result<RgbaImage> capture(const ScreenArea& area) override;
};

class UnavailableOcrEngine : public OcrEngine {
public:
    std::vector<std::string> languages() override;
    uint32_t max_image_dimension() override;
    Result<std::vector<OcrLine>> recognize(const RgbaImage& image) override;
};

// Reads answer none and writes fail: secrets are never kept anywhere else.
class UnavailableCredentialStore : public CredentialStore {
public:
    std::optional<std::string> read(const std::string& service, const std::string& user) override;
    Status write(const std::string& service, const std::string& user,
                 const std::string& secret) override;
    Status remove(const std::string& service, const std::string& user) override;
};

}  // namespace nelta
