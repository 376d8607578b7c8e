#!/usr/bin/env bash
# The long soak: one hour of card time (or the whole seconds given, 60 or
# more), stereo, 14 voices, keys every few seconds, record-to-disk on and off.
# Prints the figures.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1-3600}
if ! [[ $seconds =~ ^[0-9]+$ ]] || [ "${#seconds}" -gt 7 ] || [ "$seconds" -lt 60 ]; then
  echo "soak.sh: '$seconds' is no soak length: give whole seconds of card time, from 60 to 9999999 (default 3600)" >&2
  exit 2
fi
echo "soak: building the tests" >&2
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target e2e_tests echotaps >/dev/null
echo "soak: $seconds s of card time" >&2
start=$(date +%s.%N)
ECHOTAPS_SOAK_SECONDS=$seconds ./build/tests/e2e_tests --gtest_filter='Soak.*'
end=$(date +%s.%N)
printf 'soak: %s s of card time in %.1f s of host time\n' "$seconds" "$(echo "$end - $start" | bc -l)"
