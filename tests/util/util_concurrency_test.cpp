/*
 * Exercises the blocking queue and the task pool with real threads. The queue cases cover order,
 * deadlines, waking a blocked consumer, and draining after `close`; the pool cases cover idle
 * waiting, start order, throwing tasks and shutdown. Waits that should end early are given an
 * hour, while the test itself waits at most `kHangGuard`, so a lost wake-up shows as a failure and
 * not as a slow pass. State shared with tasks is atomic, or is touched by a single worker and read
 * after `wait_idle`.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "util/blocking_queue.h"
#include "util/task_pool.h"

namespace nelta {
namespace {

using namespace std::chrono_literals;

// Only a guard against a hung test, never a claim about speed.
constexpr auto kHangGuard = 30s;

TEST(UtilBlockingQueue, DeliversInOrderAndNeverBlocksOnTryPop) {
    BlockingQueue<std::unique_ptr<int>> queue;  // move-only items must work
    EXPECT_EQ(queue.try_pop(), std::nullopt);
    for (int i = 1; i <= 3; ++i) EXPECT_TRUE(queue.push(std::make_unique<int>(i)));
    // The three ways of popping take from the same front, so mixing them must still give 1, 2, 3.
    // The hour is never waited for, as an item is already there.
    EXPECT_EQ(*queue.pop().value(), 1);
    EXPECT_EQ(*queue.try_pop().value(), 2);
    EXPECT_EQ(*queue.pop_for(1h).value(), 3);
    EXPECT_EQ(queue.try_pop(), std::nullopt);
}

TEST(UtilBlockingQueue, DeadlineReturnsEmptyWhenNothingArrives) {
    BlockingQueue<int> queue;
    EXPECT_EQ(queue.pop_until(std::chrono::steady_clock::now() + 5ms), std::nullopt);
    EXPECT_EQ(queue.pop_for(5ms), std::nullopt);
    // A deadline already in the past must return at once with nothing.
    EXPECT_EQ(queue.pop_until(std::chrono::steady_clock::now() - 1s), std::nullopt);
}

TEST(UtilBlockingQueue, QueuedItemWinsOverAnExpiredDeadline) {
    BlockingQueue<int> queue;
    queue.push(7);
    // The queue has to look for an item before it looks at the clock; the other order would lose
    // the 7 to the caller.
    EXPECT_EQ(queue.pop_until(std::chrono::steady_clock::now() - 1s), 7);
}

TEST(UtilBlockingQueue, WaitingConsumerReceivesItemFromAnotherThread) {
    BlockingQueue<int> queue;
    // The push may happen before or after this consumer starts to wait, and the item must arrive
    // in both orders.
    auto consumer = std::async(std::launch::async, [&] { return queue.pop_for(1h); });
    std::thread producer([&] { queue.push(42); });
    ASSERT_EQ(consumer.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_EQ(consumer.get(), 42);
    producer.join();
}

TEST(UtilBlockingQueue, CloseWakesWaitersAndLetsQueuedItemsDrain) {
    BlockingQueue<int> queue;
    auto blocked_pop = std::async(std::launch::async, [&] { return queue.pop(); });
    auto blocked_deadline = std::async(std::launch::async, [&] { return queue.pop_for(1h); });
    // One consumer waits without a deadline and the other for an hour, so `close` has to wake
    // both. If it woke just one, the other wait would run into the guard.
    queue.close();
    ASSERT_EQ(blocked_pop.wait_for(kHangGuard), std::future_status::ready);
    ASSERT_EQ(blocked_deadline.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_EQ(blocked_pop.get(), std::nullopt);
    EXPECT_EQ(blocked_deadline.get(), std::nullopt);
    // After `close` a push is refused and reports that by returning false.
    EXPECT_FALSE(queue.push(1));

    BlockingQueue<int> with_items;
    with_items.push(1);
    with_items.push(2);
    with_items.close();
    EXPECT_EQ(with_items.pop(), 1);
    EXPECT_EQ(with_items.pop(), 2);
    EXPECT_EQ(with_items.pop(), std::nullopt);
}

TEST(UtilTaskPool, RunsEveryTaskAndWaitIdleCoversRunningOnes) {
    TaskPool pool(3);
    std::atomic<int> done{0};
    for (int i = 0; i < 200; ++i) {
        pool.submit([&done] {
            // The pause keeps tasks running after the queue has emptied. A `wait_idle` that looked
            // just at the queue would return early, with `done` still below 200.
            std::this_thread::sleep_for(100us);
            done.fetch_add(1);
        });
    }
    pool.wait_idle();
    EXPECT_EQ(done.load(), 200);
    pool.wait_idle();  // idle already: returns
}

TEST(UtilTaskPool, SingleWorkerStartsTasksInSubmissionOrder) {
    TaskPool pool(1);
    std::vector<int> order;  // one worker: no concurrent access
    for (int i = 0; i < 20; ++i) pool.submit([&order, i] { order.push_back(i); });
    // Must come before `order` is read, because the worker is still appending until the pool is
    // idle.
    pool.wait_idle();
    std::vector<int> expected(20);
    for (int i = 0; i < 20; ++i) expected[i] = i;
    EXPECT_EQ(order, expected);
}

TEST(UtilTaskPool, WorkerSurvivesThrowingTasks) {
    TaskPool pool(1);
    std::atomic<bool> ran_after{false};
    pool.submit([] { throw std::runtime_error("task failed"); });
    // An int is not a `std::exception`, so the worker has to catch any type. With a single worker,
    // the third task can run only if that thread outlived both throws.
    pool.submit([] { throw 42; });
    pool.submit([&ran_after] { ran_after = true; });
    pool.wait_idle();
    EXPECT_TRUE(ran_after.load());
}

TEST(UtilTaskPool, DestructorRunsQueuedTasksBeforeJoining) {
    // Declared before the block so that they outlive the pool, whose destructor still runs tasks
    // that use them.
    std::atomic<int> done{0};
    std::promise<void> release;
    std::thread releaser;
    {
        TaskPool pool(1);
        // A shared future can be copied, which lets the task hold its own copy of the gate. This
        // first task occupies the only worker and keeps the ten counting tasks queued behind it.
        auto gate = release.get_future().share();
        pool.submit([gate] { gate.wait(); });
        for (int i = 0; i < 10; ++i) pool.submit([&done] { done.fetch_add(1); });
        // Opened from outside so the queue is still full when the destructor starts.
        releaser = std::thread([&release] {
            std::this_thread::sleep_for(20ms);
            release.set_value();
        });
    }
    releaser.join();
    EXPECT_EQ(done.load(), 10);
}

}  // namespace
}  // namespace nelta
