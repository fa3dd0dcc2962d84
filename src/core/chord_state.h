// The modifier-only chords armed for read and snip, and the flags that silence them.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace nelta {

// A set of modifiers as bits (1 << Modifier): Ctrl 0, Alt 1, Shift 2, Super 3.
using ModifierSet = uint8_t;

enum class HotkeyKind { Read, Snip };

class ChordState {
public:
    std::optional<ModifierSet> chord(HotkeyKind kind) const {
        std::lock_guard lock(kind == HotkeyKind::Read ? read_mutex_ : snip_mutex_);
        return kind == HotkeyKind::Read ? read_ : snip_;
    }
    void set_chord(HotkeyKind kind, std::optional<ModifierSet> chord) {
        std::lock_guard lock(kind == HotkeyKind::Read ? read_mutex_ : snip_mutex_);
        (kind == HotkeyKind::Read ? read_ : snip_) = chord;
    }

    std::atomic<bool> suspended{false};
    std::atomic<bool> capturing{false};

    // The window that suspended the hotkeys (a hotkey recorder), so that closing it mid-recording
    // can give them back; empty when none or when not suspended from a window.
    std::string suspended_by() const {
        std::lock_guard lock(suspender_mutex_);
        return suspender_;
    }
    void set_suspended_by(std::string label) {
        std::lock_guard lock(suspender_mutex_);
        suspender_ = std::move(label);
    }

private:
    mutable std::mutex suspender_mutex_;
    std::string suspender_;
    mutable std::mutex read_mutex_;
    mutable std::mutex snip_mutex_;
    std::optional<ModifierSet> read_;
    std::optional<ModifierSet> snip_;
};

}  // namespace nelta
