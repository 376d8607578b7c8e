#!/usr/bin/env bash
# The long soak: one hour of card time (or the seconds given), stereo, 14
# voices, keys every few seconds, record-to-disk on and off. Prints the figures.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-3600}
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target e2e_tests echotaps >/dev/null
start=$(date +%s.%N)
ECHOTAPS_SOAK_SECONDS=$seconds ./build/tests/e2e_tests --gtest_filter='Soak.*'
end=$(date +%s.%N)
printf 'soak: %s s of card time in %.1f s of host time\n' "$seconds" "$(echo "$end - $start" | bc -l)"
