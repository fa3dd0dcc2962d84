/*
 * Keeps accepted shortcuts with their handlers in order of registration, and lets a test fire them
 * through deliver(). Refusals are looked up by key name alone, whatever else the combination
 * holds.
 */
#include "platform/fake/fake_global_shortcuts.h"

namespace nelta {

void FakeGlobalShortcuts::refuse_key(const std::string& key, std::string error) {
    std::lock_guard lock(mutex_);
    refused_[key] = std::move(error);
}

void FakeGlobalShortcuts::fail_unregister(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    unregister_error_ = std::move(error);
}

std::vector<KeyCombination> FakeGlobalShortcuts::registered() const {
    std::lock_guard lock(mutex_);
    std::vector<KeyCombination> out;
    for (const auto& entry : registered_) out.push_back(entry.first);
    return out;
}

int FakeGlobalShortcuts::unregister_calls() const {
    std::lock_guard lock(mutex_);
    return unregister_calls_;
}

bool FakeGlobalShortcuts::deliver(const std::string& key, ShortcutEvent event) {
    std::function<void(ShortcutEvent)> handler;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [combination, h] : registered_) {
            // There is no break, so when several combinations share a key the one registered last
            // gets the event.
            if (combination.key == key) handler = h;
        }
    }
    if (!handler) return false;
    // Called on a copy with the mutex released, so the handler may itself register or unregister
    // shortcuts without deadlock.
    handler(event);
    return true;
}

Status FakeGlobalShortcuts::register_shortcut(const KeyCombination& combination,
                                              std::function<void(ShortcutEvent)> handler) {
    std::lock_guard lock(mutex_);
    if (auto it = refused_.find(combination.key); it != refused_.end()) return fail(it->second);
    registered_.emplace_back(combination, std::move(handler));
    return {};
}

Status FakeGlobalShortcuts::unregister_all() {
    std::lock_guard lock(mutex_);
    ++unregister_calls_;
    // A failed call still counts and leaves the registrations in place, so deliver() keeps
    // reaching them.
    if (unregister_error_) return fail(*unregister_error_);
    registered_.clear();
    return {};
}

}  // namespace nelta
