// The process list from a Toolhelp snapshot.
#pragma once

#include "platform/process_tree.h"

namespace nelta {

class ToolhelpProcessTree : public ProcessTree {
public:
    uint32_t current_process_id() override;
    Result<std::vector<ProcessEntry>> processes() override;
};

}  // namespace nelta
