// Global shortcuts that grab nothing: records registrations, refuses scripted combinations, and
// lets a test press and release a registered combination.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/global_shortcuts.h"

namespace nelta {

class FakeGlobalShortcuts : public GlobalShortcuts {
public:
    // Registering this key (canonical name) fails with `error`, as when another program holds it.
    void refuse_key(const std::string& key, std::string error);
    void fail_unregister(std::optional<std::string> error);
    // Registered combinations, in registration order.
    std::vector<KeyCombination> registered() const;
    int unregister_calls() const;
    // Delivers a press or release to the handler of a registered combination; false when none.
    bool deliver(const std::string& key, ShortcutEvent event);

    Status register_shortcut(const KeyCombination& combination,
                             std::function<void(ShortcutEvent)> handler) override;
    Status unregister_all() override;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> refused_;
    std::optional<std::string> unregister_error_;
    std::vector<std::pair<KeyCombination, std::function<void(ShortcutEvent)>>> registered_;
    int unregister_calls_ = 0;
};

}  // namespace nelta
