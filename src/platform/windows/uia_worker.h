// A thread of its own in the multithreaded apartment that owns one UI Automation object and runs
// questions for it one at a time. UI Automation calls can hang on an unresponsive application, so
// the asker waits only up to a deadline of its own; a late answer is dropped, and while a question
// is still running, the next one fails at once instead of queueing behind it.
#pragma once

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/windows/com_ptr.h"
#include "platform/windows/uia_text_interfaces.h"
#include "util/result.h"

namespace nelta {

class UiaWorker {
public:
    UiaWorker();
    ~UiaWorker();
    UiaWorker(const UiaWorker&) = delete;
    UiaWorker& operator=(const UiaWorker&) = delete;

    // Runs the question on the worker; fails when the automation object could not be created,
    // when a question is still running, or when no answer came before the timeout.
    template <typename T>
    Result<T> ask(std::function<Result<T>(IUIAutomation&)> question,
                  std::chrono::milliseconds timeout) {
        struct Reply {
            std::mutex mutex;
            std::condition_variable ready;
            std::optional<Result<T>> answer;
        };
        auto reply = std::make_shared<Reply>();
        const bool sent = post([reply, question = std::move(question)](
                                   IUIAutomation* automation, const std::string& unavailable) {
            auto answer = std::make_shared<Result<T>>(automation ? question(*automation)
                                                                 : Result<T>(fail(unavailable)));
            return [reply, answer] {
                std::lock_guard lock(reply->mutex);
                reply->answer.emplace(std::move(*answer));
                reply->ready.notify_one();
            };
        });
        if (!sent) return fail("UI Automation is still busy with an earlier question");
        std::unique_lock lock(reply->mutex);
        if (!reply->ready.wait_for(lock, timeout, [&] { return reply->answer.has_value(); })) {
            return fail("UI Automation did not answer in time");
        }
        return std::move(*reply->answer);
    }

private:
    // A task answers its question and returns the delivery of that answer, which the worker
    // makes once it is free again: an asker that has its answer may ask the next question.
    using Task = std::function<std::function<void()>(IUIAutomation*, const std::string&)>;
    struct State;

    bool post(Task task);

    std::shared_ptr<State> state_;
    std::thread thread_;
};

// The focused element's process and its text pattern's selection.
struct UiaFocusedSelection {
    uint32_t process_id = 0;
    ComPtr<IUIAutomationTextRangeArray> ranges;
    int count = 0;
};

// Fails naming the step: no focused element, no text pattern, or no selection.
Result<UiaFocusedSelection> uia_focused_selection(IUIAutomation& automation);

// A range's whole text as UTF-8 (unpaired surrogates become U+FFFD).
Result<std::string> uia_range_text(IUIAutomationTextRange& range);

}  // namespace nelta
