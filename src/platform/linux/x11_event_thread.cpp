/*
 * Gives an X connection its own thread, which other threads reach by posting tasks. The
 * constructor returns only once that thread has opened the connection and run setup, or stored the
 * error. The loop then alternates between queued tasks and events, sleeping in poll on the X
 * socket and an eventfd. An accepted task is still called if the server is lost or the loop stops,
 * but with a null display.
 */
#include "platform/linux/x11_event_thread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace nelta::x11 {

EventThread::EventThread(Setup setup, Handler handler)
    : handler_(std::move(handler)), wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    std::promise<void> ready;
    auto opened = ready.get_future();
    thread_ = std::thread([this, setup = std::move(setup), ready = std::move(ready)]() mutable {
        auto connection = Connection::open();
        if (connection) {
            connection_ = std::move(connection).value();
            setup(connection_->display());
        } else {
            open_error_ = connection.error();
        }
        ready.set_value();
        if (connection_) run();
        // Shares post()'s lock, so a racing task is either queued in time to get null here or
        // refused.
        std::lock_guard lock(mutex_);
        ended_ = true;
        for (auto& task : tasks_) task(nullptr);
        tasks_.clear();
    });
    opened.wait();
}

EventThread::~EventThread() {
    // Set before the wake, or the thread could wake, see false and sleep again.
    stopping_ = true;
    wake();
    if (thread_.joinable()) thread_.join();
    if (wake_fd_ >= 0) close(wake_fd_);
}

bool EventThread::post(std::function<void(Display*)> task) {
    {
        std::lock_guard lock(mutex_);
        if (ended_) return false;
        tasks_.push_back(std::move(task));
    }
    wake();
    return true;
}

void EventThread::wake() const {
    const uint64_t one = 1;
    if (wake_fd_ >= 0) (void)!write(wake_fd_, &one, sizeof one);
}

void EventThread::run_tasks() {
    std::deque<std::function<void(Display*)>> batch;
    {
        std::lock_guard lock(mutex_);
        // Swapped out so tasks run unlocked and may post more.
        batch.swap(tasks_);
    }
    Display* display = alive(connection_->display()) ? connection_->display() : nullptr;
    for (auto& task : batch) task(display);
}

void EventThread::drain() {
    Display* display = connection_->display();
    while (alive(display) && XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        handler_(display, event);
    }
}

void EventThread::run() {
    Display* display = connection_->display();
    while (!stopping_ && alive(display)) {
        // XPending comes first because events Xlib has already read no longer make the socket
        // readable.
        if (XPending(display) == 0) {
            pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
            poll(fds, 2, -1);
            if (fds[1].revents & POLLIN) {
                // Resets the counter; otherwise poll would keep returning at once.
                uint64_t count = 0;
                (void)!read(wake_fd_, &count, sizeof count);
            }
        }
        run_tasks();
        drain();
    }
}

std::optional<XEvent> EventThread::wait_for(const std::function<bool(const XEvent&)>& wanted,
                                            std::chrono::steady_clock::time_point deadline) {
    Display* display = connection_->display();
    while (alive(display)) {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (wanted(event)) return event;
            // Unwanted events still reach the handler, but posted tasks wait.
            handler_(display, event);
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd fd{ConnectionNumber(display), POLLIN, 0};
        // The cast rounds down: with 2.7 ms left, poll gets 3, not 2, and so does not time out
        // early.
        poll(&fd, 1, static_cast<int>(left.count()) + 1);
    }
    return std::nullopt;
}

}  // namespace nelta::x11
