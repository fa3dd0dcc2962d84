/*
 * Stands in for platform services with fixed answers and holds no state. Operations that can
 * report an error fail with a message naming the service; queries without an error channel return
 * an empty or zero value. Nothing here blocks, so the timeouts are ignored.
 */
#include "platform/linux/unavailable_services.h"

namespace nelta {

namespace {
// Serves the methods that return Status. Those returning a Result call fail directly, with the
// same wording.
Status unavailable(const char* what) {
    return fail(std::string(what) + " is not available");
}
}  // namespace

// There is no way to report an error here, so a default snapshot stands for no keys held.
KeySnapshot UnavailableKeyState::snapshot() {
    return {};
}
uint8_t UnavailableKeyState::physical_modifiers() {
    return 0;
}

// The handler is neither stored nor called.
Status UnavailableGlobalShortcuts::register_shortcut(const KeyCombination&,
                                                     std::function<void(ShortcutEvent)>) {
    return unavailable("global hotkey registration");
}
// Succeeds, unlike registration: since no shortcut can be registered, there is nothing left to
// remove.
Status UnavailableGlobalShortcuts::unregister_all() {
    return {};
}

Status UnavailableInputInjector::key_down(InjectKey) {
    return unavailable("key injection");
}
Status UnavailableInputInjector::key_up(InjectKey) {
    return unavailable("key injection");
}

std::optional<ForegroundWindowInfo> UnavailableForegroundWindow::foreground() {
    return std::nullopt;
}

Result<std::string> UnavailableClipboard::text(std::chrono::milliseconds) {
    return fail("clipboard access is not available");
}
Result<std::vector<uint8_t>> UnavailableClipboard::image_png(std::chrono::milliseconds) {
    return fail("clipboard access is not available");
}
Result<std::vector<std::string>> UnavailableClipboard::files(std::chrono::milliseconds) {
    return fail("clipboard access is not available");
}
Result<std::string> UnavailableClipboard::primary_text(std::chrono::milliseconds) {
    return fail("primary selection access is not available");
}
// A constant value means that comparing two counts never shows a change. The X11 clipboard uses 0
// in the same way, for a count that is not tracked.
uint64_t UnavailableClipboard::change_count() {
    return 0;
}
// Returns empty content, with no sign of failure; restore then reports the error.
ClipboardContent UnavailableClipboard::save(std::chrono::milliseconds) {
    return {};
}
Status UnavailableClipboard::restore(const ClipboardContent&) {
    return unavailable("clipboard access");
}
Status UnavailableClipboard::set_text(const std::string&) {
    return unavailable("clipboard access");
}
Status UnavailableClipboard::clear() {
    return unavailable("clipboard access");
}

Status UnavailableSelectionSource::warm_up(std::chrono::milliseconds) {
    return unavailable("the accessibility service");
}
Result<FocusedSelection> UnavailableSelectionSource::selection(size_t, std::chrono::milliseconds) {
    return fail("the accessibility service is not available");
}

Result<StyledSelection> UnavailableFormatSource::styled_selection(size_t, size_t,
                                                                  std::chrono::milliseconds) {
    return fail("the accessibility service is not available");
}

Result<std::vector<MonitorRect>> UnavailableScreen::monitors() {
    return fail("screen capture is not available");
}
Result<RgbaImage> UnavailableScreen::capture(const ScreenArea&) {
    return fail("screen capture is not available");
}

std::vector<std::string> UnavailableOcrEngine::languages() {
    return {};
}
// No image with a positive size fits this limit, in line with the empty language list above.
uint32_t UnavailableOcrEngine::max_image_dimension() {
    return 0;
}
Result<std::vector<OcrLine>> UnavailableOcrEngine::recognize(const RgbaImage&) {
    return fail("text recognition is not available");
}

std::optional<std::string> UnavailableCredentialStore::read(const std::string&,
                                                            const std::string&) {
    return std::nullopt;
}
Status UnavailableCredentialStore::write(const std::string&, const std::string&,
                                         const std::string&) {
    return unavailable("the credential store");
}
// Fails even though read finds nothing, so a caller cannot take it as proof that a secret was
// deleted.
Status UnavailableCredentialStore::remove(const std::string&, const std::string&) {
    return unavailable("the credential store");
}

}  // namespace nelta
