// The window that has the user's attention: where a read's text comes from and what its source
// label is named after.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace nelta {

struct ForegroundWindowInfo {
    uint64_t id = 0;         // the window's handle (an X window id); stable while it exists
    std::string title;       // UTF-8; empty when it has none or it cannot be read
    std::string class_name;  // the window class (WM_CLASS's class part); empty when unknown
    std::optional<uint32_t> process_id;  // none when the owner cannot be told
    std::string executable_path;  // full image path of the owning process; empty when unknown
};

class ForegroundWindow {
public:
    virtual ~ForegroundWindow() = default;

    // The foreground window with the details that could be read; none when there is none.
    virtual std::optional<ForegroundWindowInfo> foreground() = 0;
};

}  // namespace nelta
