// A scripted process list and own process id.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "platform/process_tree.h"

namespace nelta {

class FakeProcessTree : public ProcessTree {
public:
    void set_current_process_id(uint32_t process_id);  // 1000 until set
    void set_processes(std::vector<ProcessEntry> processes);
    // While set, listing fails with this text.
    void fail_with(std::optional<std::string> error);

    uint32_t current_process_id() override;
    Result<std::vector<ProcessEntry>> processes() override;

private:
    mutable std::mutex mutex_;
    uint32_t current_ = 1000;
    std::vector<ProcessEntry> processes_;
    std::optional<std::string> error_;
};

}  // namespace nelta
