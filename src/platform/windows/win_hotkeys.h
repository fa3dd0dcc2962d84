// System-wide key combinations through RegisterHotKey, owned by a hotkey thread with its own
// message-only window (registrations belong to the thread that makes them). The system reports
// presses only; the release is seen by sampling the key until it is up. Handlers run through
// `post`, which hands them to the shell's event loop.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "platform/global_shortcuts.h"

namespace nelta {

// The virtual-key code of a canonical key name ("A", "F5", "PageUp", "`"); none for others.
std::optional<unsigned> virtual_key_for(const std::string& key);

class WinHotkeys : public GlobalShortcuts {
public:
    explicit WinHotkeys(std::function<void(std::function<void()>)> post);
    ~WinHotkeys() override;

    Status register_shortcut(const KeyCombination& combination,
                             std::function<void(ShortcutEvent)> handler) override;
    Status unregister_all() override;

private:
    class Thread;
    std::unique_ptr<Thread> thread_;
};

}  // namespace nelta
