/*
 * Keeps a log of injected keys and a mask of those held, and plays a copy when a copy key goes
 * down with Ctrl. Presses and releases both pass through send, which checks the scripted error,
 * logs the event, updates the mask and picks the handler under the lock, then runs the handler
 * once the lock is free. The mask is built from delivered events alone, so Ctrl has to go down
 * before C for a copy to happen.
 */
#include "platform/fake/fake_input_injector.h"

#include "platform/fake/fake_clipboard.h"

namespace nelta {

namespace {
// The enumerator's value is the bit position, so a key of value 2 gives 4; values must stay below
// 8 to fit the mask.
uint8_t bit(InjectKey key) {
    return static_cast<uint8_t>(1u << static_cast<unsigned>(key));
}
}  // namespace

std::ostream& operator<<(std::ostream& out, InjectKey key) {
    switch (key) {
        case InjectKey::Ctrl:
            return out << "Ctrl";
        case InjectKey::Alt:
            return out << "Alt";
        case InjectKey::Shift:
            return out << "Shift";
        case InjectKey::Super:
            return out << "Super";
        case InjectKey::C:
            return out << "C";
        case InjectKey::Insert:
            return out << "Insert";
    }
    return out << "key " << static_cast<int>(key);
}

std::ostream& operator<<(std::ostream& out, const InjectedKey& event) {
    return out << event.key << (event.down ? " down" : " up");
}

void FakeInputInjector::on_copy(CopyHandler handler) {
    std::lock_guard lock(mutex_);
    copy_handler_ = std::move(handler);
}

void FakeInputInjector::copy_text_into(FakeClipboard& clipboard, std::string text) {
    on_copy([&clipboard, text = std::move(text)](InjectKey) { clipboard.app_copies_text(text); });
}

void FakeInputInjector::fail_with(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
}

std::vector<InjectedKey> FakeInputInjector::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

// Empties the log but not held_, so a Ctrl that is still down counts for the next C.
void FakeInputInjector::clear_events() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

Status FakeInputInjector::key_down(InjectKey key) {
    return send(key, true);
}

Status FakeInputInjector::key_up(InjectKey key) {
    return send(key, false);
}

Status FakeInputInjector::send(InjectKey key, bool down) {
    CopyHandler copy;
    {
        std::lock_guard lock(mutex_);
        // A failed send changes neither the log nor held_: a key whose release fails stays held.
        if (error_) return fail(*error_);
        events_.push_back({key, down});
        if (down) {
            held_ |= bit(key);
        } else {
            held_ &= static_cast<uint8_t>(~bit(key));
        }
        const bool copy_key = key == InjectKey::C || key == InjectKey::Insert;
        const bool only_ctrl = (held_ & bit(InjectKey::Ctrl)) &&
                               !(held_ & (bit(InjectKey::Alt) | bit(InjectKey::Super)));
        // Copied under the lock, so a concurrent on_copy cannot replace the handler while it runs.
        // Ctrl, Shift, C runs it; Ctrl, Alt, C does not.
        if (down && copy_key && only_ctrl) copy = copy_handler_;
    }
    // Outside the lock: the handler may call into other fakes, or back into this one.
    if (copy) copy(key);
    return {};
}

}  // namespace nelta
