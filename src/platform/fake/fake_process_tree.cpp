/*
 * Hands out copies of a scripted process list, and a process id, under one mutex.
 */
#include "platform/fake/fake_process_tree.h"

namespace nelta {

void FakeProcessTree::set_current_process_id(uint32_t process_id) {
    std::lock_guard lock(mutex_);
    current_ = process_id;
}

void FakeProcessTree::set_processes(std::vector<ProcessEntry> processes) {
    std::lock_guard lock(mutex_);
    processes_ = std::move(processes);
}

void FakeProcessTree::fail_with(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
}

uint32_t FakeProcessTree::current_process_id() {
    std::lock_guard lock(mutex_);
    return current_;
}

Result<std::vector<ProcessEntry>> FakeProcessTree::processes() {
    std::lock_guard lock(mutex_);
    // The error hides the list without clearing it, so setting std::nullopt brings the same
    // processes back. The process id is unaffected.
    if (error_) return fail(*error_);
    return processes_;
}

}  // namespace nelta
