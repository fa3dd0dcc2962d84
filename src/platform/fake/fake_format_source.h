// A focused element with scripted formatting runs, built like FakeSelectionSource (gate included).
#pragma once

#include <mutex>

#include "platform/fake/fake_call_gate.h"
#include "platform/format_source.h"

namespace nelta {

class FakeFormatSource : public FormatSource {
public:
    struct Request {
        size_t max_ranges = 0;
        size_t max_runs = 0;
        std::chrono::milliseconds budget{0};
        bool operator==(const Request&) const = default;
    };

    // The answer to every call, taken when the call arrives; ranges beyond max_ranges and runs
    // beyond max_runs (counted across ranges) are cut, as a walk that stops early would.
    // Until set: fails with "no focused element".
    void set_answer(Result<StyledSelection> answer);

    std::vector<Request> requests() const;
    FakeCallGate& gate() { return gate_; }

    Result<StyledSelection> styled_selection(size_t max_ranges, size_t max_runs,
                                             std::chrono::milliseconds budget) override;

private:
    mutable std::mutex mutex_;
    Result<StyledSelection> answer_ = fail("no focused element");
    std::vector<Request> requests_;
    FakeCallGate gate_;  // last: destroyed first, see FakeSelectionSource
};

}  // namespace nelta
