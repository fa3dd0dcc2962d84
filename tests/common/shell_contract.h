// What every window shell refuses before it touches a window, checked the same way against each
// implementation so that none accepts what another refuses.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "platform/shell.h"

namespace nelta::testing {

// `label` names a window of `shell`, or none when `exists` is false (the checks come first
// either way).
inline void expect_arguments_checked(Shell& shell, const std::string& label, bool exists = true) {
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    for (const auto& [width, height] : {std::pair{0.0, 10.0}, {10.0, -1.0}, {nan, 10.0}, {10.0, inf}}) {
        const Status resized = shell.resize_window(label, width, height, false);
        ASSERT_FALSE(resized) << width << " x " << height;
        EXPECT_EQ(resized.error(), "invalid window size");
    }
    for (const auto& position : {PhysicalPoint{nan, 0}, PhysicalPoint{0, inf}}) {
        const Status moved = shell.move_window(label, position);
        ASSERT_FALSE(moved);
        EXPECT_EQ(moved.error(), "invalid window position");
    }
    WindowOptions bad;
    bad.label = label + "-new";
    bad.visible = false;
    for (const auto& change : {+[](WindowOptions& o) { o.width = 0; },
                               +[](WindowOptions& o) { o.height = -5; },
                               +[](WindowOptions& o) { o.min_width = 0; },
                               +[](WindowOptions& o) { o.label.clear(); }}) {
        WindowOptions options = bad;
        change(options);
        const Status created = shell.create_window(options);
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error(), "invalid window options");
    }
    EXPECT_FALSE(shell.window_exists(bad.label));
    EXPECT_FALSE(shell.present_near_pointer(label, nullptr));
    // A valid size goes through to the window, or to the lookup that does not find it.
    const Status valid = shell.resize_window(label, 300, 200, false);
    if (exists) {
        EXPECT_TRUE(valid);
    } else {
        ASSERT_FALSE(valid);
        EXPECT_EQ(valid.error(), kWindowNotFound);
    }
}

}  // namespace nelta::testing
