/*
 * Records each request, copies the scripted answer, trims the copy to the caller's limits and then
 * waits at the gate before returning it. The mutex is released before the gate, so a test can
 * still call requests() or set_answer() while a call is held there.
 */
#include "platform/fake/fake_format_source.h"

namespace nelta {

void FakeFormatSource::set_answer(Result<StyledSelection> answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
}

std::vector<FakeFormatSource::Request> FakeFormatSource::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

Result<StyledSelection> FakeFormatSource::styled_selection(size_t max_ranges, size_t max_runs,
                                                           std::chrono::milliseconds budget) {
    Result<StyledSelection> answer = fail("");
    {
        std::lock_guard lock(mutex_);
        requests_.push_back({max_ranges, max_runs, budget});
        answer = answer_;
    }
    if (answer) {
        auto& ranges = answer->ranges;
        if (ranges.size() > max_ranges) ranges.resize(max_ranges);
        // A walk that reaches max_runs stops there: later runs and later ranges never start.
        size_t left = max_runs;
        // With max_runs 5 and ranges of 3, 4 and 2 runs, the first is kept whole, the second is
        // cut to 2, and the third is dropped because nothing is left.
        for (size_t i = 0; i < ranges.size(); ++i) {
            if (left == 0) {
                ranges.resize(i);
                break;
            }
            if (ranges[i].size() > left) ranges[i].resize(left);
            left -= ranges[i].size();
        }
    }
    gate_.pass();
    return answer;
}

}  // namespace nelta
