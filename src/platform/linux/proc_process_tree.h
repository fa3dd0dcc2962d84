// Every process and its parent, as the kernel lists them under /proc.
#pragma once

#include <filesystem>

#include "platform/process_tree.h"

namespace nelta {

class ProcProcessTree : public ProcessTree {
public:
    // `root` is where the process directories are: /proc, unless another copy is read.
    explicit ProcProcessTree(std::filesystem::path root = "/proc");

    uint32_t current_process_id() override;
    // A process that ends while the list is read is left out.
    Result<std::vector<ProcessEntry>> processes() override;

private:
    std::filesystem::path root_;
};

}  // namespace nelta
