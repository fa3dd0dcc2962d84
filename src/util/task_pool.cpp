/*
 * Workers share a queue, a running count and a stop flag, all guarded by one mutex. Each worker
 * pops a task under the lock, runs it unlocked, then relocks to count it finished and wake idle
 * waiters.
 */
#include "util/task_pool.h"

#include <utility>

namespace nelta {

TaskPool::TaskPool(std::size_t threads) {
    const std::size_t count = threads == 0 ? 1 : threads;
    workers_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) workers_.emplace_back([this] { run_worker(); });
}

TaskPool::~TaskPool() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex, so a worker about to sleep cannot miss the wake-up.
        stopping_ = true;
    }
    work_ready_.notify_all();
    for (auto& worker : workers_) worker.join();
}

void TaskPool::submit(std::function<void()> task) {
    if (!task) return;
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    work_ready_.notify_one();
}

void TaskPool::wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return tasks_.empty() && running_ == 0; });
}

void TaskPool::run_worker() {
    std::unique_lock lock(mutex_);
    for (;;) {
        work_ready_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
        if (tasks_.empty()) return;  // stopping and drained

        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        // Counted under the same lock as the pop, or wait_idle could see an empty queue before the
        // task has run.
        ++running_;
        lock.unlock();
        try {
            task();
        } catch (...) {
            // Swallowed on purpose, see submit().
        }
        // Destroy the task's captures outside the lock: they may own resources whose
        // destructors submit new work.
        task = nullptr;
        lock.lock();
        --running_;
        if (tasks_.empty() && running_ == 0) idle_.notify_all();
    }
}

}  // namespace nelta
