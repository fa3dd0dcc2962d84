// One long-lived thread that runs posted jobs in order. A flow that needs a thread of its own per
// event (a read per chord) keeps one of these instead, so the thread and whatever it opens for
// itself (its X connection, say) exist once for the life of the flow, not once per event.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>

#include "util/blocking_queue.h"

namespace nelta {

class JobThread {
public:
    JobThread() : thread_([this] { run(); }) {}
    // Runs what is queued, then ends.
    ~JobThread() {
        jobs_.close();
        if (thread_.joinable()) thread_.join();
    }
    JobThread(const JobThread&) = delete;
    JobThread& operator=(const JobThread&) = delete;

    // Queues a job; false once the thread is stopping.
    bool post(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            ++unfinished_;
        }
        if (jobs_.push(std::move(job))) return true;
        finish_one();
        return false;
    }

    // Waits until every posted job has run.
    void wait_idle() {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [this] { return unfinished_ == 0; });
    }

private:
    void run() {
        while (auto job = jobs_.pop()) {
            (*job)();
            finish_one();
        }
    }

    void finish_one() {
        std::lock_guard lock(mutex_);
        if (--unfinished_ == 0) idle_.notify_all();
    }

    BlockingQueue<std::function<void()>> jobs_;
    std::mutex mutex_;
    std::condition_variable idle_;
    size_t unfinished_ = 0;
    std::thread thread_;  // last: starts once the queue and the counters exist
};

}  // namespace nelta
