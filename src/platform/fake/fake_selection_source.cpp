/*
 * Answers selection calls from a script and logs the limits they came with. A call logs itself and
 * copies the answer under the lock, trims its copy, then passes the gate with the lock free, so a
 * test can still read requests() while a call is held.
 */
#include "platform/fake/fake_selection_source.h"

namespace nelta {

void FakeSelectionSource::set_answer(Result<FocusedSelection> answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
}

void FakeSelectionSource::set_selection(uint32_t process_id, std::vector<std::string> ranges) {
    // Leaves the locking to set_answer; taking the mutex here as well would deadlock.
    set_answer(FocusedSelection{process_id, std::move(ranges)});
}

void FakeSelectionSource::fail_warm_up(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    warm_up_error_ = std::move(error);
}

std::vector<FakeSelectionSource::Request> FakeSelectionSource::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

size_t FakeSelectionSource::warm_ups() const {
    std::lock_guard lock(mutex_);
    return warm_ups_;
}

Status FakeSelectionSource::warm_up(std::chrono::milliseconds) {
    std::lock_guard lock(mutex_);
    ++warm_ups_;
    if (warm_up_error_) return fail(*warm_up_error_);
    return {};
}

Result<FocusedSelection> FakeSelectionSource::selection(size_t max_ranges,
                                                        std::chrono::milliseconds timeout) {
    Result<FocusedSelection> answer = fail("");
    {
        std::lock_guard lock(mutex_);
        requests_.push_back({max_ranges, timeout});
        answer = answer_;
    }
    // Trims the copy, not the script: with three ranges scripted, a limit of 2 gives the first
    // two, and a later limit of 5 gives all three.
    if (answer && answer->ranges.size() > max_ranges) answer->ranges.resize(max_ranges);
    // The gate comes last so a released call touches nothing of the fake afterwards.
    gate_.pass();
    return answer;
}

}  // namespace nelta
