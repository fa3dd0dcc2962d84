/*
 * Turns the read and snip hotkey texts into live shortcuts, and suspends and resumes them.
 * register_hotkeys drops the earlier registrations, then tries each text as a chord of modifiers
 * alone, which goes to the shared ChordState. Any other text is parsed as modifiers plus one key
 * and handed to the shortcuts service, whose callback reaches on_shortcut. While suspended,
 * ChordState also holds who asked for it, so that window_closed can resume for a window that went
 * away without doing so.
 */
#include "core/hotkeys.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include "core/app.h"
#include "core/commands.h"
#include "core/read_session.h"
#include "core/windows.h"
#include "util/unicode.h"

namespace nelta {
namespace {

struct ModifierNames {
    Modifier modifier;
    // Lower case, because modifier_for compares them with a lowered token; slots beyond the names
    // given stay empty.
    std::array<std::string_view, 5> names;
};

constexpr ModifierNames kModifierNames[] = {
    {Modifier::Ctrl, {"ctrl", "control"}},
    {Modifier::Alt, {"alt", "option"}},
    {Modifier::Shift, {"shift"}},
    {Modifier::Super, {"meta", "super", "cmd", "command", "win"}},
};

std::string_view trim_ascii(std::string_view text) {
    const auto not_space = [](char c) { return !std::isspace(static_cast<unsigned char>(c)); };
    auto begin = std::find_if(text.begin(), text.end(), not_space);
    auto end = std::find_if(text.rbegin(), std::make_reverse_iterator(begin), not_space).base();
    return std::string_view(begin, static_cast<size_t>(end - begin));
}

// Gives at least one token, and the views point into the text passed in. "Ctrl++" gives "Ctrl" and
// two empty tokens, so the plus sign cannot be named as a key.
std::vector<std::string_view> split_plus(std::string_view text) {
    std::vector<std::string_view> tokens;
    size_t start = 0;
    while (true) {
        const size_t plus = text.find('+', start);
        tokens.push_back(text.substr(start, plus == std::string_view::npos ? plus : plus - start));
        if (plus == std::string_view::npos) return tokens;
        start = plus + 1;
    }
}

std::optional<Modifier> modifier_for(std::string_view token) {
    const std::string lower = ascii_lower(trim_ascii(token));
    for (const auto& entry : kModifierNames) {
        for (auto name : entry.names) {
            // Without the test for an empty name, the blank token after "Ctrl+" would match an
            // unused slot and count as a modifier.
            if (!name.empty() && lower == name) return entry.modifier;
        }
    }
    return std::nullopt;
}

// Expects the canonical spelling: the letter F is one character long, and no other canonical name
// starts with F.
bool is_function_key(const std::string& key) {
    return key.size() >= 2 && key[0] == 'F' && std::isdigit(static_cast<unsigned char>(key[1]));
}

// The recorder's keys in canonical spelling; none when the token names no key.
std::optional<std::string> canonical_key(std::string_view token) {
    const std::string lower = ascii_lower(token);
    if (lower.size() == 1) {
        const char c = lower[0];
        if (c >= 'a' && c <= 'z') return std::string(1, static_cast<char>(std::toupper(c)));
        if ((c >= '0' && c <= '9') || std::string_view("`-=/.,").find(c) != std::string_view::npos) {
            return lower;
        }
    }
    if (lower.size() >= 2 && lower[0] == 'f') {
        const std::string digits = lower.substr(1);
        // These checks leave one or two digits, so stoi cannot throw. "f05" and "f25" fall through
        // to the named keys and match none.
        if (std::all_of(digits.begin(), digits.end(), ::isdigit) && digits.size() <= 2 && digits[0] != '0') {
            const int n = std::stoi(digits);
            if (n >= 1 && n <= 24) return "F" + digits;
        }
    }
    static constexpr std::string_view kNamed[] = {
        "Space", "Enter", "Tab", "Escape", "Backspace", "Delete", "Home", "End", "PageUp",
        "PageDown", "Insert", "Up", "Down", "Left", "Right"};
    for (auto name : kNamed) {
        if (ascii_lower(name) == lower) return std::string(name);
    }
    return std::nullopt;
}

const char* kind_name(HotkeyKind kind) { return kind == HotkeyKind::Read ? "Read" : "Snip"; }

void on_shortcut(App& app, HotkeyKind kind, ShortcutEvent event) {
    // A held combination does nothing until it is let go.
    if (event != ShortcutEvent::Released) return;
    if (kind == HotkeyKind::Snip) {
        app.start_thread([&app] { show_snip_overlay(app); });
    } else {
        app.reads->trigger(/*from_chord=*/false);
    }
}

}  // namespace

// One token that is not a modifier rejects the whole text, so "Ctrl+K" is no chord. A modifier
// named twice, as in "Ctrl+Control", sets the same bit once.
std::optional<ModifierSet> parse_chord(std::string_view hotkey) {
    ModifierSet set = 0;
    for (auto token : split_plus(hotkey)) {
        const auto modifier = modifier_for(token);
        if (!modifier) return std::nullopt;
        set |= static_cast<ModifierSet>(1u << static_cast<unsigned>(*modifier));
    }
    return set;
}

// Takes the tokens from left to right and stops at the first error: "Ctrl+K+Alt" fails on the
// order, "Ctrl+K+J" on the second key, and "Ctrl+Alt" for lack of a key.
Result<KeyCombination> parse_key_combination(std::string_view hotkey) {
    KeyCombination combination;
    bool have_key = false;
    for (auto raw : split_plus(hotkey)) {
        const std::string_view token = trim_ascii(raw);
        if (token.empty()) return fail("empty key name (a '+' with nothing after it?)");
        if (const auto modifier = modifier_for(token)) {
            if (have_key) return fail("modifiers must come before the key");
            combination.modifiers |= static_cast<uint8_t>(1u << static_cast<unsigned>(*modifier));
            continue;
        }
        const auto key = canonical_key(token);
        if (!key) return fail("unknown key '" + std::string(token) + "'");
        if (have_key) return fail("only one key may follow the modifiers");
        combination.key = *key;
        have_key = true;
    }
    if (!have_key) return fail("no key given");
    // F5 passes alone and K does not; Shift+K passes, as one modifier of any kind is enough.
    if (combination.modifiers == 0 && !is_function_key(combination.key)) {
        return fail("only a function key may be used without a modifier");
    }
    return combination;
}

const char* modifier_name(Modifier modifier) {
    switch (modifier) {
        case Modifier::Ctrl: return "Ctrl";
        case Modifier::Alt: return "Alt";
        case Modifier::Shift: return "Shift";
        case Modifier::Super: return "Super";
    }
    return "?";
}

std::string modifier_set_text(ModifierSet set) {
    std::string text = "{";
    // Relies on the Modifier values being 0 to 3, the bit positions the parsers set.
    for (unsigned m = 0; m < 4; ++m) {
        if (!(set & (1u << m))) continue;
        if (text.size() > 1) text += ", ";
        text += modifier_name(static_cast<Modifier>(m));
    }
    return text + "}";
}

Status register_hotkeys(App& app, const std::string& read_hotkey) {
    const std::string snip_hotkey = app.state().settings.get().snipHotkey;
    // Old registrations go first, so a changed hotkey does not leave its former combination
    // active. If this fails, the chords and the suspended flag stay as they were.
    if (auto released = app.services.shortcuts.unregister_all(); !released) return released;
    ChordState& chords = *app.state().chords;
    chords.suspended = false;

    // One bad hotkey does not keep the other from being registered; the caller gets the first
    // failure, the read hotkey's when both fail.
    std::optional<std::string> first_error;
    for (const auto& [kind, hotkey] : {std::pair{HotkeyKind::Read, read_hotkey},
                                       std::pair{HotkeyKind::Snip, snip_hotkey}}) {
        if (const auto chord = parse_chord(hotkey)) {
            chords.set_chord(kind, *chord);
            app.log(std::string("chord registered (") + kind_name(kind) + "): " + hotkey);
            continue;
        }
        // A chord set earlier for this kind would otherwise remain beside the new combination.
        chords.set_chord(kind, std::nullopt);
        auto combination = parse_key_combination(hotkey);
        if (!combination) {
            if (!first_error) first_error = "Invalid hotkey '" + hotkey + "': " + combination.error();
            continue;
        }
        // The callback outlives this loop, so it keeps its own copy of kind; app is held by
        // reference and must outlive the registration.
        auto registered = app.services.shortcuts.register_shortcut(
            *combination, [&app, kind = kind](ShortcutEvent event) { on_shortcut(app, kind, event); });
        if (!registered) {
            if (!first_error) {
                first_error = "Could not register hotkey '" + hotkey + "': " + registered.error();
            }
            continue;
        }
        app.log(std::string("hotkey registered (") + kind_name(kind) + "): " + hotkey);
    }
    if (first_error) return fail(*first_error);
    return {};
}

Status resume_hotkeys(App& app) {
    // Both are cleared before registering, because register_hotkeys returns without touching the
    // flag when the old shortcuts cannot be removed.
    app.state().chords->set_suspended_by("");
    app.state().chords->suspended = false;
    return register_hotkeys(app, app.state().settings.get().hotkey);
}

void window_closed(App& app, const std::string& label) {
    ChordState& chords = *app.state().chords;
    // A page that closes mid-recording never gets to say so itself.
    if (chords.suspended && !label.empty() && chords.suspended_by() == label) {
        app.log("hotkeys resumed: the \"" + label + "\" window closed while they were suspended");
        (void)resume_hotkeys(app);
    }
}

void install_hotkeys(App& app, CommandRegistry& registry) {
    app.register_hotkeys = [&app](const std::string& read_hotkey) {
        return register_hotkeys(app, read_hotkey);
    };
    registry.add("suspend_hotkey", Execution::Inline,
                 [](App& a, const CommandCall& call) -> Result<Json> {
                     // The owner is stored before the flag rises, as window_closed looks at the
                     // flag first and then asks for the owner. The flag stays set even when
                     // unregister_all fails and its error is returned.
                     a.state().chords->set_suspended_by(call.caller);
                     a.state().chords->suspended = true;
                     return null_or_error(a.services.shortcuts.unregister_all());
                 });
    registry.add("resume_hotkey", Execution::Inline,
                 [](App& a, const CommandCall&) -> Result<Json> { return null_or_error(resume_hotkeys(a)); });
    registry.add("read_selection", Execution::Inline, [](App& a, const CommandCall&) -> Result<Json> {
        a.reads->trigger(/*from_chord=*/false);
        return Json(nullptr);
    });
}

}  // namespace nelta
