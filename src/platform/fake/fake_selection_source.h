// A focused element with a scripted selection. Its gate can hold calls, as a hung application
// holds a real accessibility call (regardless of the time-out), to test the worker's busy rules.
#pragma once

#include <mutex>
#include <optional>

#include "platform/fake/fake_call_gate.h"
#include "platform/selection_source.h"

namespace nelta {

class FakeSelectionSource : public SelectionSource {
public:
    struct Request {
        size_t max_ranges = 0;
        std::chrono::milliseconds timeout{0};
        bool operator==(const Request&) const = default;
    };

    // The answer to every selection call, taken when the call arrives; it honours max_ranges.
    // Until set: fails with "no focused element".
    void set_answer(Result<FocusedSelection> answer);
    void set_selection(uint32_t process_id, std::vector<std::string> ranges);
    // While set, warm_up fails with this text.
    void fail_warm_up(std::optional<std::string> error);

    std::vector<Request> requests() const;
    size_t warm_ups() const;
    FakeCallGate& gate() { return gate_; }

    Status warm_up(std::chrono::milliseconds timeout) override;
    Result<FocusedSelection> selection(size_t max_ranges,
                                       std::chrono::milliseconds timeout) override;

private:
    mutable std::mutex mutex_;
    Result<FocusedSelection> answer_ = fail("no focused element");
    std::optional<std::string> warm_up_error_;
    std::vector<Request> requests_;
    size_t warm_ups_ = 0;
    // Last, so it is destroyed first: it lets held calls go before anything they touch is gone.
    FakeCallGate gate_;
};

}  // namespace nelta
