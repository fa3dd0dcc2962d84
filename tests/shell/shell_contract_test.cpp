// The Qt shell refuses the same arguments as every other shell, with the same words.
#include <gtest/gtest.h>

#include "shell/qt_shell.h"
#include "tests/common/shell_contract.h"

namespace nelta {
namespace {

TEST(QtShellContract, SizesAndPositionsAreCheckedBeforeAnyWindowIsTouched) {
    QtShell shell(std::nullopt);
    testing::expect_arguments_checked(shell, "probe", /*exists=*/false);
}

}  // namespace
}  // namespace nelta
