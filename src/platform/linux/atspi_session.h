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

#include "platform/linux/gobject_ref.h"
#include "util/result.h"

namespace nelta::atspi {

using gobject::Ref;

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

    private:
        friend class Session;
        Use(std::mutex& mutex, GMainContext* context);
        std::unique_lock<std::mutex> lock_;
        GMainContext* context_;
    };

    // Connects on first use; each call into another application then waits at most `timeout`.
    // Fails with the reason when the service cannot be reached.
    Result<std::unique_ptr<Use>> use(std::chrono::milliseconds timeout);

private:
    std::mutex mutex_;
    GMainContext* context_;
    bool initialised_ = false;
    std::string init_error_;
};

// The focused element of the active window and its process; fails when there is none. Call with
// the session in use.
struct Focus {
    Ref<AtspiAccessible> element;
    uint32_t process_id = 0;
};
Result<Focus> focused_element();

}  // namespace nelta::atspi
