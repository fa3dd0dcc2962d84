#!/usr/bin/env bash
# Configures and builds the Windows cross project into BUILD_DIR (the tests' fixture step).
#   build-windows.sh SOURCE_ROOT BUILD_DIR
set -euo pipefail
root=$1
build_dir=$2
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root/windows" -B "$build_dir" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/windows/toolchain-mingw64.cmake" "${launcher[@]}" >/dev/null
cmake --build "$build_dir" -j "${NELTA_WINDOWS_JOBS:-2}"
# Make the Wine prefix now, so the suites that run in parallel find it ready.
"$root/tests/windows/run-under-wine.sh" "$build_dir" cmd /c exit 0
