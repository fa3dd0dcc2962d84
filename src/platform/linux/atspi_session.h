// The process's one connection to the accessibility service (AT-SPI2 through libatspi), shared by
// the selection and format sources. The library keeps process-wide state without locks and is
// attached to one GLib main context, so every piece of work on it takes the session: one thread at
// a time, with the session's own main context as that thread's default (nothing else iterates it,
// so no other thread, the shell's event loop included, ever runs the library's callbacks).
#pragma once

#include <atspi/atspi.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/linux/gobject_ref.h"
#include "util/result.h"

namespace nelta::atspi {

using gobject::Ref;

// The focused element of the active window and its process.
struct Focus {
    Ref<AtspiAccessible> element;
    uint32_t process_id = 0;
};

class Session {
public:
    Session();
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Exclusive use of the library on the calling thread while it lives.
    class Use {
    public:
        ~Use();
        Use(Use&&) = delete;

        // The focused element of the active window; fails when there is none.
        Result<Focus> focused_element();

    private:
        friend class Session;
        explicit Use(Session& session);
        Ref<AtspiAccessible> focused_in(AtspiAccessible* frame);
        Result<uint32_t> process_id(AtspiAccessible* element);

        Session& session_;
        std::unique_lock<std::mutex> lock_;
    };

    // Connects on first use; each call into another application then waits at most `timeout`.
    // Fails with the reason when the service cannot be reached.
    Result<std::unique_ptr<Use>> use(std::chrono::milliseconds timeout);

private:
    // Where the last read found the focus. The next read checks it first with a state query or
    // two instead of walking every application's windows; the walk runs again once that window
    // is no longer the active one.
    struct LastFocus {
        Ref<AtspiAccessible> frame;
        Ref<AtspiAccessible> element;
    };

    std::mutex mutex_;
    GMainContext* context_;
    bool initialised_ = false;
    std::string init_error_;
    // The rest is touched only while in use.
    std::optional<LastFocus> last_focus_;
    // Processes by the application's unique bus name, which the bus never gives another
    // connection, so an entry cannot go stale; it saves a call to the bus on every read.
    std::unordered_map<std::string, uint32_t> process_ids_;
    Ref<AtspiMatchRule> focused_rule_;  // "in the focused state", made once
};

}  // namespace nelta::atspi
