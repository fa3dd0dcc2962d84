#!/usr/bin/env bash
# Runs a program of the Windows build under Wine, in the build's own Wine prefix.
#   run-under-wine.sh BUILD_DIR PROGRAM.exe [ARGUMENTS...]
# The prefix (BUILD_DIR/wine-prefix) is made once, set to report Windows 10, and shared by every
# run of that build; no display is needed for what the suites do.
set -euo pipefail
build_dir=$1
shift
export WINEPREFIX="$build_dir/wine-prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installer prompts
unset DISPLAY

if [ ! -f "$WINEPREFIX/.nelta-ready" ]; then
  # One creator at a time; the others wait for it.
  exec 9>"$build_dir/wine-prefix.lock"
  flock 9
  if [ ! -f "$WINEPREFIX/.nelta-ready" ]; then
    wineboot --init </dev/null >/dev/null 2>&1
    wine reg add 'HKCU\Software\Wine' /v Version /t REG_SZ /d win10 /f </dev/null >/dev/null 2>&1
    wineserver --wait </dev/null >/dev/null 2>&1
    touch "$WINEPREFIX/.nelta-ready"
  fi
  flock -u 9
  exec 9>&-
fi

# Start the prefix's server ourselves, detached from our output: a server that a test's first wine
# call starts inherits that test's pipes and keeps its runner waiting for as long as it lives.
# (It ends by itself a few seconds after its last program.)
wineserver --persistent=5 </dev/null >/dev/null 2>&1 || true

exec wine "$@"
