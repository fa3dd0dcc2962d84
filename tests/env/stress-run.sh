#!/usr/bin/env bash
# Runs the test suite several times in a row while a busy loop keeps one processor core occupied,
# and prints each run's failures: a test that passes only on a quiet machine shows up here.
# Not part of make test.
#
#   tests/env/stress-run.sh [--runs N] [--build-dir DIR] [--ctest] [-- extra ctest arguments]
#
# By default every run is a whole `make test` (setup, build, every suite); --ctest runs only
# ctest in an already built tree, with the extra arguments (-R, -L, --repeat ...) passed on.
# The exit status is 0 only when every run passed.
set -euo pipefail
cd "$(dirname "$0")/../.."

runs=3
build_dir=build
ctest_only=0
while [[ $# -gt 0 ]]; do
    case "$1" in
        --runs) runs="$2"; shift 2 ;;
        --build-dir) build_dir="$2"; shift 2 ;;
        --ctest) ctest_only=1; shift ;;
        --) shift; break ;;
        *) echo "usage: $0 [--runs N] [--build-dir DIR] [--ctest] [-- extra ctest arguments]" >&2; exit 2 ;;
    esac
done
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "stress-run: --runs takes a positive whole number" >&2; exit 2; }

log_dir="$(mktemp -d "${TMPDIR:-/tmp}/stress-run.XXXXXX")"
load_pid=""
stop_load() {
    if [[ -n $load_pid ]]; then
        kill "$load_pid" 2>/dev/null || true
        wait "$load_pid" 2>/dev/null || true
        load_pid=""
    fi
}
trap stop_load EXIT
trap 'exit 130' INT TERM

# One busy loop: a whole core taken from the suite's two, for as long as the run lasts.
start_load() {
    bash -c 'while :; do :; done' &
    load_pid=$!
}

failed_runs=0
for ((run = 1; run <= runs; run++)); do
    log="$log_dir/run-$run.log"
    start_load
    started=$SECONDS
    status=0
    if [[ $ctest_only -eq 1 ]]; then
        (cd "$build_dir" && ctest --output-on-failure -j "$(nproc)" "$@") >"$log" 2>&1 || status=$?
    else
        make test BUILD_DIR="$build_dir" >"$log" 2>&1 || status=$?
    fi
    stop_load
    elapsed=$((SECONDS - started))
    summary="$(grep -E '^[0-9]+% tests passed' "$log" | tail -n1 || true)"
    echo "run $run of $runs: exit $status after $((elapsed / 60)) min $((elapsed % 60)) s; ${summary:-no ctest summary}"
    if [[ $status -ne 0 ]]; then
        failed_runs=$((failed_runs + 1))
        # ctest lists the failed tests after this line; without it the build or setup failed.
        if grep -q "^The following tests FAILED:" "$log"; then
            sed -n '/^The following tests FAILED:/,/^Errors while running/p' "$log" | grep -v '^Errors while running'
        else
            tail -n 20 "$log"
        fi
    fi
    echo "  log: $log"
done

echo "stress-run: $failed_runs of $runs runs failed"
[[ $failed_runs -eq 0 ]]
