// A fixed set of worker threads running tasks in submission order (FIFO start order; with more
// than one worker, tasks may finish in any order).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace nelta {

class TaskPool {
  public:
    // At least one worker is started even if 0 is asked for.
    explicit TaskPool(std::size_t threads);
    // Runs every task already submitted, then joins the workers.
    ~TaskPool();

    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // An exception escaping a task is swallowed: the task's owner reports its own failures, and a
    // worker must survive to run the next task.
    void submit(std::function<void()> task);

    // Blocks until no task is queued or running. Must not be called from inside a task (it would
    // wait for itself).
    void wait_idle();

    std::size_t thread_count() const { return workers_.size(); }

  private:
    void run_worker();

    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> tasks_;
    std::size_t running_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> workers_;  // last: started after the state above exists
};

}  // namespace nelta
