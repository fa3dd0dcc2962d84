// Which processes descend from ours, so the program's own audio (its web view helpers) is never
// muted.
#pragma once

#include <cstdint>
#include <vector>

#include "util/result.h"

namespace nelta {

struct ProcessEntry {
    uint32_t process_id = 0;
    uint32_t parent_id = 0;  // 0 when the parent is unknown

    bool operator==(const ProcessEntry&) const = default;
};

class ProcessTree {
public:
    virtual ~ProcessTree() = default;

    // This program's own process id; never fails.
    virtual uint32_t current_process_id() = 0;
    // Every process with its parent, read afresh; fails with the reason when none can be read.
    virtual Result<std::vector<ProcessEntry>> processes() = 0;
};

}  // namespace nelta
