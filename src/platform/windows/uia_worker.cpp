/*
 * Runs UI Automation questions on one thread and reads the focused element's selection for them.
 * post hands over a task, the thread runs it with its automation object, marks itself free and
 * only then delivers the answer to the asker. The thread and the UiaWorker share a State, whose
 * mutex guards the queue and both flags. The thread holds its own reference to it, so it can go on
 * after the UiaWorker is gone.
 */
#include "platform/windows/uia_worker.h"

#include <oleauto.h>

#include <deque>

#include "platform/windows/win_text.h"

namespace nelta {

// busy is set by post and cleared by the thread once the task has run, so the queue never holds
// more than one task.
struct UiaWorker::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Task> tasks;
    bool busy = false;  // a task is queued or running
    bool stopping = false;
};

UiaWorker::UiaWorker() : state_(std::make_shared<State>()) {
    // Captures the shared state and not this, because a detached thread may outlive the object.
    thread_ = std::thread([state = state_] {
        // The apartment must be entered before the object is created, and the object is used and
        // released on this same thread.
        enter_multithreaded_apartment();
        ComPtr<IUIAutomation> automation;
        std::string unavailable;
        const HRESULT created = ::CoCreateInstance(CLSID_CUIAutomation, nullptr,
                                                   CLSCTX_INPROC_SERVER, IID_IUIAutomation,
                                                   automation.put_void());
        // The thread keeps running without an automation object: each task then gets a null
        // pointer and this text, and the asker receives it as the error.
        if (FAILED(created)) {
            unavailable = "UI Automation is not available: " + hresult_text(created);
            // The failure may leave error information on the thread; it is not needed.
            ComPtr<IErrorInfo> info;
            (void)::GetErrorInfo(0, info.put());
        }
        for (;;) {
            Task task;
            {
                std::unique_lock lock(state->mutex);
                state->wake.wait(lock, [&] { return state->stopping || !state->tasks.empty(); });
                // Empty after waking means stopping was set. A task still queued at that moment is
                // run first.
                if (state->tasks.empty()) break;
                task = std::move(state->tasks.front());
                state->tasks.pop_front();
            }
            // Runs without the lock, so post can refuse a second question at once instead of
            // blocking behind a hung call.
            const auto deliver = task(automation.get(), unavailable);
            {
                std::lock_guard lock(state->mutex);
                // Cleared before the delivery: an asker that wakes up and asks again at once would
                // otherwise be refused as busy.
                state->busy = false;
            }
            deliver();
        }
    });
}

UiaWorker::~UiaWorker() {
    bool running = false;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        // Read under the same lock that sets stopping, so no task can slip in between the two.
        running = state_->busy;
    }
    state_->wake.notify_one();
    // A worker stuck in a call to a hung application is left to end by itself: the state it
    // uses is shared, so it outlives this object.
    if (running) {
        // Joining here would block the destructor for as long as the application hangs.
        thread_.detach();
    } else {
        thread_.join();
    }
}

bool UiaWorker::post(Task task) {
    {
        std::lock_guard lock(state_->mutex);
        // Refusing instead of queueing keeps a question from waiting behind one that may never
        // end.
        if (state_->busy || state_->stopping) return false;
        state_->busy = true;
        state_->tasks.push_back(std::move(task));
    }
    state_->wake.notify_one();
    return true;
}

Result<UiaFocusedSelection> uia_focused_selection(IUIAutomation& automation) {
    ComPtr<IUIAutomationElement> element;
    if (FAILED(automation.GetFocusedElement(element.put())) || !element) {
        return fail("no focused element");
    }
    UiaFocusedSelection out;
    int process_id = 0;
    if (FAILED(element->get_CurrentProcessId(&process_id))) {
        return fail("the focused element's process is unknown");
    }
    out.process_id = static_cast<uint32_t>(process_id);
    ComPtr<IUIAutomationTextPattern> pattern;
    // An element without the text pattern may answer with success and a null pointer, so both are
    // tested.
    if (FAILED(element->GetCurrentPatternAs(UIA_TextPatternId, __uuidof(IUIAutomationTextPattern),
                                            pattern.put_void())) ||
        !pattern) {
        return fail("the focused element has no text");
    }
    if (FAILED(pattern->GetSelection(out.ranges.put())) || !out.ranges ||
        FAILED(out.ranges->get_Length(&out.count))) {
        return fail("the selection cannot be read");
    }
    return out;
}

Result<std::string> uia_range_text(IUIAutomationTextRange& range) {
    BSTR text = nullptr;
    // A length of -1 asks for the whole text without a limit.
    if (FAILED(range.GetText(-1, &text))) return fail("the range's text cannot be read");
    // A null BSTR is a valid empty string. The length comes from SysStringLen because a BSTR may
    // contain NULs.
    std::string out = text ? narrow(std::wstring_view(text, ::SysStringLen(text))) : std::string();
    ::SysFreeString(text);
    return out;
}

}  // namespace nelta
