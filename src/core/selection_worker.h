// A worker thread that answers one kind of question at a time for callers who wait only up to a
// deadline of their own. Accessibility calls can hang on an unresponsive application: a caller
// never queues behind a running job (it gets no answer at once while the worker is busy), and a
// late answer is dropped. Used for the selected text and for its formatting runs.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "util/blocking_queue.h"

namespace nelta {

template <class Answer>
class SingleFlightWorker {
public:
    using Job = std::function<std::optional<Answer>()>;

    explicit SingleFlightWorker(Job job) : job_(std::move(job)) {}
    ~SingleFlightWorker() {
        requests_.close();
        if (thread_.joinable()) thread_.join();
    }
    SingleFlightWorker(const SingleFlightWorker&) = delete;
    SingleFlightWorker& operator=(const SingleFlightWorker&) = delete;

    // The job's answer, or none when the worker is busy, answers none, or misses the deadline.
    std::optional<Answer> request(std::chrono::milliseconds wait) {
        if (busy_.exchange(true)) return std::nullopt;
        std::call_once(started_, [this] { thread_ = std::thread([this] { run(); }); });
        auto reply = std::make_shared<BlockingQueue<std::unique_ptr<Answer>>>();
        if (!requests_.push(reply)) {
            busy_ = false;
            return std::nullopt;
        }
        auto answer = reply->pop_for(wait);
        reply->close();  // the worker's late answer finds it closed and is dropped
        if (!answer || !*answer) return std::nullopt;
        return std::move(**answer);
    }

    bool busy() const { return busy_.load(); }

private:
    // A null pointer is the worker's "none".
    using Reply = std::shared_ptr<BlockingQueue<std::unique_ptr<Answer>>>;

    void run() {
        while (auto reply = requests_.pop()) {
            auto answer = job_();
            // Free before answering: a caller that asks again the moment it has its answer must
            // not find the finished job still marked busy.
            busy_ = false;
            (*reply)->push(answer ? std::make_unique<Answer>(std::move(*answer)) : nullptr);
        }
    }

    Job job_;
    std::atomic<bool> busy_{false};
    BlockingQueue<Reply> requests_;
    std::once_flag started_;
    std::thread thread_;
};

}  // namespace nelta
