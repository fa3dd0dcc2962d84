// Global key combinations as passive key grabs on the root window (XGrabKey), held by a thread
// with its own X connection that also receives the grabbed presses and releases, and the notices
// of keyboard mapping changes, after which every combination is grabbed again where its key now
// is.
#pragma once

#include <functional>
#include <memory>

#include "platform/global_shortcuts.h"

namespace nelta {

class X11GlobalShortcuts : public GlobalShortcuts {
public:
    // Runs a handler call where the program wants it (the shell's event loop); without one the
    // handler runs on the shortcut thread.
    using Dispatch = std::function<void(std::function<void()>)>;

    explicit X11GlobalShortcuts(Dispatch dispatch = {});
    // Releases every grab and ends the thread.
    ~X11GlobalShortcuts() override;
    X11GlobalShortcuts(const X11GlobalShortcuts&) = delete;
    X11GlobalShortcuts& operator=(const X11GlobalShortcuts&) = delete;

    Status register_shortcut(const KeyCombination& combination,
                             std::function<void(ShortcutEvent)> handler) override;
    Status unregister_all() override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace nelta
