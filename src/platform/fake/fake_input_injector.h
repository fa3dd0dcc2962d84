// Records injected key events. A copy handler plays the focused application: it runs when the
// copy key goes down while the injected Ctrl is held, so the simulated copy can be tested whole.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/input_injector.h"

namespace nelta {

class FakeClipboard;

struct InjectedKey {
    InjectKey key = InjectKey::Ctrl;
    bool down = false;

    bool operator==(const InjectedKey&) const = default;
};

// Readable assertion messages ("Ctrl down").
std::ostream& operator<<(std::ostream& out, InjectKey key);
std::ostream& operator<<(std::ostream& out, const InjectedKey& event);

class FakeInputInjector : public InputInjector {
public:
    // Called with C or Insert after it goes down with Ctrl held and Alt and Super not (Shift may
    // be: terminals copy on Ctrl+Shift+C). Runs on the injecting thread, outside the fake's lock.
    using CopyHandler = std::function<void(InjectKey copy_key)>;
    void on_copy(CopyHandler handler);
    // Shorthand: each copy keystroke puts text on the clipboard, as an application with that
    // selection would. The clipboard must outlive this injector's use.
    void copy_text_into(FakeClipboard& clipboard, std::string text);
    // While set, every send fails with this text and nothing is delivered.
    void fail_with(std::optional<std::string> error);

    // Delivered events, in order.
    std::vector<InjectedKey> events() const;
    void clear_events();

    Status key_down(InjectKey key) override;
    Status key_up(InjectKey key) override;

private:
    Status send(InjectKey key, bool down);

    mutable std::mutex mutex_;
    std::vector<InjectedKey> events_;
    uint8_t held_ = 0;  // bit per InjectKey, as delivered so far
    CopyHandler copy_handler_;
    std::optional<std::string> error_;
};

}  // namespace nelta
