#!/usr/bin/env bash
# Translated speech through the program's own speech benchmark: a private local service with a
# signed-in user, the benchmark's translated sample read in Spanish (translation + first piece,
# then the whole answer), several passes. Run inside a desktop session (see the Makefile).
#
#   bench/e2e/translate_bench.sh <nelta> <nelta-server>
set -euo pipefail
program=$1
server=$2
data=$(mktemp -d)
trap 'kill "$service" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$data"' EXIT
export XDG_DATA_HOME="$data/data" XDG_CONFIG_HOME="$data/config" HOME="$data"
"$server" >"$data/server.log" 2>&1 &
service=$!
for _ in $(seq 100); do bash -c 'exec 3<>/dev/tcp/127.0.0.1/54321' 2>/dev/null && break; sleep 0.1; done
"$server" admin create-user bench@example.com >/dev/null
token=$("$server" admin refresh-token bench@example.com)
echo "translated speech (English sample read in Spanish; the service's translation included):"
NELTA_DEV_REFRESH_TOKEN="$token" NELTA_BENCH_TRANSLATE=fast NELTA_BENCH_LANG=es \
    QTWEBENGINE_DISABLE_SANDBOX=1 "$program" --tts-bench 2>"$data/program.log" ||
    { cat "$data/program.log" >&2; exit 1; }
