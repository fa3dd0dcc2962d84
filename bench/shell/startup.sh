#!/usr/bin/env bash
# Start-up of the nelta program: the time from launch until the tray is built and the bar's view
# has loaded (median of 5 starts, each with a fresh configuration), and the resident memory of all
# the program's processes (the program and its web-engine helpers) once it is up.
# Needs a display: run it inside tests/env/desktop-session.sh.
#
#   bench/shell/startup.sh path/to/nelta
set -euo pipefail

program="${1:?usage: $0 path/to/nelta}"
runs=5
[[ -n "${DISPLAY:-}" ]] || { echo "startup bench: no display (run inside tests/env/desktop-session.sh)" >&2; exit 2; }

descendants() {  # pid -> the pid and every descendant's
    local pid="$1" child
    echo "$pid"
    for child in $(pgrep -P "$pid" || true); do descendants "$child"; done
}

resident_kib() {  # pids... -> total VmRSS in KiB
    local total=0 pid kib
    for pid in "$@"; do
        kib=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null || true)
        total=$((total + ${kib:-0}))
    done
    echo "$total"
}

times_ms=()
memory_kib=()
for run in $(seq "$runs"); do
    root="$(mktemp -d)"
    mkdir -p "$root/config/com.tarnwick.nelta" "$root/home" "$root/data"
    mkdir -m 700 "$root/runtime"
    echo '{"onboarded": true, "launchAtLogin": false}' >"$root/config/com.tarnwick.nelta/settings.json"
    log="$root/config/com.tarnwick.nelta/nelta.log"
    start_ns=$(date +%s%N)
    HOME="$root/home" XDG_CONFIG_HOME="$root/config" XDG_DATA_HOME="$root/data" \
        XDG_RUNTIME_DIR="$root/runtime" "$program" >/dev/null 2>&1 &
    pid=$!
    until grep -q "startup: tray ready, bar loaded" "$log" 2>/dev/null; do
        if ! kill -0 "$pid" 2>/dev/null; then echo "startup bench: the program ended early" >&2; exit 1; fi
        sleep 0.01
    done
    end_ns=$(date +%s%N)
    times_ms+=($(((end_ns - start_ns) / 1000000)))
    sleep 2  # let the helpers settle before counting their memory
    mapfile -t pids < <(descendants "$pid")
    memory_kib+=("$(resident_kib "${pids[@]}")")
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    rm -rf "$root"
done

median() { printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
echo "nelta start-up to tray ready and bar loaded: median $(median "${times_ms[@]}") ms over $runs starts (${times_ms[*]} ms)"
echo "nelta resident memory, all processes: median $(( $(median "${memory_kib[@]}") / 1024 )) MiB (${memory_kib[*]} KiB)"
