/*
 * Turns key names into virtual-key codes and runs the hotkey thread. A caller's request sits on
 * the caller's stack; call() posts its address to the thread and blocks until the thread fulfils
 * the promise inside it. A WM_HOTKEY then marks the registration as held and starts a timer, whose
 * ticks sample the key and report the release. Registrations are touched on that thread alone, so
 * they need no lock.
 */
#include "platform/windows/win_hotkeys.h"

#include <windows.h>

#include <future>
#include <map>
#include <thread>

#include "platform/windows/win_text.h"

namespace nelta {

std::optional<unsigned> virtual_key_for(const std::string& key) {
    if (key.size() == 1) {
        const char c = key[0];
        // The virtual-key codes of A to Z and 0 to 9 equal their ASCII codes, so "A" gives 65.
        // Lower-case letters end in the default case and give no value.
        if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return static_cast<unsigned>(c);
        switch (c) {
            case '`': return VK_OEM_3;
            case '-': return VK_OEM_MINUS;
            case '=': return VK_OEM_PLUS;
            case '/': return VK_OEM_2;
            case '.': return VK_OEM_PERIOD;
            case ',': return VK_OEM_COMMA;
            default: return std::nullopt;
        }
    }
    if (key.size() >= 2 && key.size() <= 3 && key[0] == 'F') {
        int number = 0;
        for (size_t i = 1; i < key.size(); ++i) {
            if (key[i] < '0' || key[i] > '9') return std::nullopt;
            number = number * 10 + (key[i] - '0');
        }
        // "F12" gives 12 and so VK_F1 + 11; "F0", "F01" and "F25" are turned down.
        if (number >= 1 && number <= 24 && key[1] != '0') return static_cast<unsigned>(VK_F1 + number - 1);
        return std::nullopt;
    }
    static const std::map<std::string, unsigned> kNamed = {
        {"Space", VK_SPACE}, {"Enter", VK_RETURN}, {"Tab", VK_TAB},       {"Escape", VK_ESCAPE},
        {"Backspace", VK_BACK}, {"Delete", VK_DELETE}, {"Home", VK_HOME},  {"End", VK_END},
        {"PageUp", VK_PRIOR}, {"PageDown", VK_NEXT}, {"Insert", VK_INSERT}, {"Up", VK_UP},
        {"Down", VK_DOWN},    {"Left", VK_LEFT},     {"Right", VK_RIGHT},
    };
    const auto found = kNamed.find(key);
    if (found == kNamed.end()) return std::nullopt;
    return found->second;
}

namespace {

constexpr UINT kRegister = WM_APP + 1;
constexpr UINT kUnregisterAll = WM_APP + 2;
constexpr UINT_PTR kReleaseTimer = 1;

struct Registration {
    unsigned virtual_key;
    std::function<void(ShortcutEvent)> handler;
    // True from the reported press until the release is seen; pressed() ignores further messages
    // meanwhile.
    bool held = false;
};

struct RegisterRequest {
    UINT modifiers;
    unsigned virtual_key;
    std::function<void(ShortcutEvent)> handler;
    std::promise<Status> done;
};

}  // namespace

class WinHotkeys::Thread {
public:
    explicit Thread(std::function<void(std::function<void()>)> post) : post_(std::move(post)) {
        std::promise<void> ready;
        auto started = ready.get_future();
        // Started in the body, when the members have their initial values. thread_id_ and window_
        // are declared after thread_, so a start in the initializer list could let them be reset
        // under the running thread.
        thread_ = std::thread([this, &ready] { run(ready); });
        // call() and the destructor post to thread_id_, so the constructor must not return before
        // the id and the message queue exist.
        started.wait();
    }
    ~Thread() {
        ::PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
        thread_.join();
    }

    // The request must outlive the thread's work on it, which waiting for the result ensures.
    // Called on the hotkey thread itself this would wait for ever, since that thread has to
    // answer.
    Status call(UINT message, RegisterRequest* request) {
        auto result = request->done.get_future();
        if (!::PostThreadMessageW(thread_id_, message, 0, reinterpret_cast<LPARAM>(request))) {
            return fail("the hotkey thread is gone");
        }
        return result.get();
    }

private:
    void run(std::promise<void>& ready) {
        MSG message;
        ::PeekMessageW(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // make the queue
        thread_id_ = ::GetCurrentThreadId();
        window_ = ::CreateWindowExW(0, L"STATIC", L"nelta hotkeys", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                    nullptr, nullptr, nullptr);
        ready.set_value();
        // Zero means WM_QUIT from the destructor and -1 an error; both end the loop.
        while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
            if (message.message == kRegister) {
                auto* request = reinterpret_cast<RegisterRequest*>(message.lParam);
                request->done.set_value(add(*request));
            } else if (message.message == kUnregisterAll) {
                auto* request = reinterpret_cast<RegisterRequest*>(message.lParam);
                request->done.set_value(remove_all());
            } else if (message.message == WM_HOTKEY) {
                pressed(static_cast<int>(message.wParam));
            } else if (message.message == WM_TIMER && message.wParam == kReleaseTimer) {
                poll_releases();
            } else {
                ::DispatchMessageW(&message);
            }
        }
        // UnregisterHotKey works only on the thread that registered, so the cleanup happens here,
        // before the window goes.
        remove_all();
        if (window_ != nullptr) ::DestroyWindow(window_);
    }

    Status add(RegisterRequest& request) {
        if (window_ == nullptr) return fail("no hotkey window");
        // Ids are not reused, so a WM_HOTKEY still queued after remove_all() finds no entry in
        // pressed().
        const int id = next_id_++;
        if (!::RegisterHotKey(window_, id, request.modifiers | MOD_NOREPEAT, request.virtual_key)) {
            return fail(::GetLastError() == ERROR_HOTKEY_ALREADY_REGISTERED
                            ? std::string("already registered by another program")
                            : last_error_text());
        }
        registrations_[id] = Registration{request.virtual_key, std::move(request.handler)};
        return {};
    }

    Status remove_all() {
        std::string error;
        // A failure does not stop the loop: the rest are still unregistered, and the first error
        // is the one reported.
        for (const auto& [id, registration] : registrations_) {
            if (!::UnregisterHotKey(window_, id) && error.empty()) error = last_error_text();
        }
        registrations_.clear();
        ::KillTimer(window_, kReleaseTimer);
        if (!error.empty()) return fail(error);
        return {};
    }

    void pressed(int id) {
        const auto found = registrations_.find(id);
        if (found == registrations_.end() || found->second.held) return;
        found->second.held = true;
        report(found->second.handler, ShortcutEvent::Pressed);
        ::SetTimer(window_, kReleaseTimer, 10, nullptr);
    }

    void poll_releases() {
        bool any_held = false;
        for (auto& [id, registration] : registrations_) {
            if (!registration.held) continue;
            // The high bit says the key is down now. Only the main key is sampled, so letting go
            // of Ctrl alone does not end the press.
            if (::GetAsyncKeyState(static_cast<int>(registration.virtual_key)) & 0x8000) {
                any_held = true;
                continue;
            }
            registration.held = false;
            report(registration.handler, ShortcutEvent::Released);
        }
        // One timer serves all registrations, so it stops only when the last held key is up.
        if (!any_held) ::KillTimer(window_, kReleaseTimer);
    }

    void report(const std::function<void(ShortcutEvent)>& handler, ShortcutEvent event) {
        // The handler is copied into the task, which can then still run after remove_all() has
        // destroyed the registration.
        post_([handler, event] { handler(event); });
    }

    std::function<void(std::function<void()>)> post_;
    std::thread thread_;
    DWORD thread_id_ = 0;
    HWND window_ = nullptr;
    int next_id_ = 1;
    std::map<int, Registration> registrations_;
};

WinHotkeys::WinHotkeys(std::function<void(std::function<void()>)> post)
    : thread_(std::make_unique<Thread>(std::move(post))) {}
// Defined here, where Thread is a complete type, as unique_ptr needs to delete it.
WinHotkeys::~WinHotkeys() = default;

Status WinHotkeys::register_shortcut(const KeyCombination& combination,
                                     std::function<void(ShortcutEvent)> handler) {
    const auto key = virtual_key_for(combination.key);
    if (!key) return fail("unknown key '" + combination.key + "'");
    UINT modifiers = 0;
    // A Modifier's value is a bit position in the set: value 2 is tested with mask 4.
    const auto has = [&](Modifier m) { return (combination.modifiers >> static_cast<unsigned>(m)) & 1u; };
    if (has(Modifier::Ctrl)) modifiers |= MOD_CONTROL;
    if (has(Modifier::Alt)) modifiers |= MOD_ALT;
    if (has(Modifier::Shift)) modifiers |= MOD_SHIFT;
    if (has(Modifier::Super)) modifiers |= MOD_WIN;
    RegisterRequest request{modifiers, *key, std::move(handler), {}};
    return thread_->call(kRegister, &request);
}

Status WinHotkeys::unregister_all() {
    // Only the promise matters here; the thread does not read the other fields for this message.
    RegisterRequest request{0, 0, {}, {}};
    return thread_->call(kUnregisterAll, &request);
}

}  // namespace nelta
