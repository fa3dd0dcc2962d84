// A thread with its own X connection that handles that connection's events and runs work handed
// to it by other threads, one item at a time: the owner of key grabs and of the clipboard, whose
// requests and events must all go through the one connection that holds them.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_headers.h"

namespace nelta::x11 {

class EventThread {
public:
    using Setup = std::function<void(Display*)>;
    using Handler = std::function<void(Display*, XEvent&)>;

    // Opens the connection on the new thread, runs setup there, then handles every event with
    // handler until destruction. Returns once the connection is open (or could not be opened).
    EventThread(Setup setup, Handler handler);
    // Ends the loop and the thread; the connection closes with it.
    ~EventThread();
    EventThread(const EventThread&) = delete;
    EventThread& operator=(const EventThread&) = delete;

    // Runs fn on the thread and returns its result. fn gets null when there is no connection (it
    // could not be opened, or the server went away, or the thread is ending). From the thread
    // itself (inside a handler) fn runs at once.
    template <class T>
    T call(std::function<T(Display*)> fn) {
        if (!connection_) return fn(nullptr);
        if (std::this_thread::get_id() == thread_.get_id()) return fn(connection_->display());
        auto task = std::make_shared<std::packaged_task<T(Display*)>>(std::move(fn));
        auto result = task->get_future();
        if (!post([task](Display* display) { (*task)(display); })) (*task)(nullptr);
        return result.get();
    }

    // On the thread only: handles events until one satisfies `wanted` (returned, not handled) or
    // the deadline passes (none). Lets a request wait for its answer while others are served.
    std::optional<XEvent> wait_for(const std::function<bool(const XEvent&)>& wanted,
                                   std::chrono::steady_clock::time_point deadline);
    // On the thread only: handles every event already received.
    void drain();

    // Why the connection could not be opened; empty when it is open.
    const std::string& open_error() const { return open_error_; }

private:
    bool post(std::function<void(Display*)> task);
    void run();
    void run_tasks();
    void wake() const;

    Handler handler_;
    int wake_fd_ = -1;
    std::unique_ptr<Connection> connection_;
    std::string open_error_;
    std::mutex mutex_;
    std::deque<std::function<void(Display*)>> tasks_;
    bool ended_ = false;  // under mutex_: no task is accepted any more
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace nelta::x11
