#!/usr/bin/env bash
# The long live soak: ten minutes (or the seconds given) on a JACK server of
# the test's own (dummy backend, period 128), 14 voices, a key every few
# seconds, disk write on and off. Fails on an underrun, an echo off its delay
# or a recording that is not the input. Prints the figures.
#   tools/live-soak.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
build=${SOAK_BUILD:-build}
case "$seconds" in ''|*[!0-9]*) echo "live-soak.sh: SECONDS must be a whole number" >&2; exit 2;; esac
command -v jackd >/dev/null || { echo "live-soak.sh: jackd is missing (tools/install-live-deps.sh)" >&2; exit 2; }
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target live_soak_tests echotaps >/dev/null
start=$(date +%s)
ECHOTAPS_LIVE_SOAK_SECONDS=$seconds "./$build/tests/live_soak_tests" --gtest_filter='LiveJackSoak.*'
printf 'live soak: %s s at period 128 in %s s of wall time\n' "$seconds" "$(( $(date +%s) - start ))"
