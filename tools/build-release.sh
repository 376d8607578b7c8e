#!/usr/bin/env bash
# The release binary, the one the benchmarks time: Release, link-time
# optimisation, and profile-guided optimisation trained on renders of the
# demo input (the delay at the card's default rate, at 44.1 kHz, recording
# stereo, writing the data file). Its output bytes are any build's.
#   [JOBS=n] bash tools/build-release.sh [dir] [target...]   (default build-release, echotaps)
# The counts (dir/pgo) are taken again only when the sources, the tools, the
# compiler or the folder's place have changed since; other targets named
# (e2e_tests, say) are built from the same counts. The folder is left
# configured to build from them, also after a training that was cut short
# (the next run trains again).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-release}
shift || true
targets=(echotaps "$@")
jobs=${JOBS:-$(nproc)}
# The tests and benchmarks are configured only when a target beyond the
# program is asked for, so that building the program needs no test library.
tests=OFF
for t in "$@"; do
  case $t in
    echotaps | demo_input) ;;
    *) tests=ON ;;
  esac
done

use() {
  cmake --preset release -B "$dir" -DECHOTAPS_PGO=use -DECHOTAPS_TESTS=$tests \
    -DECHOTAPS_BENCH=$tests >/dev/null
}
use
compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$dir/CMakeCache.txt")
stamp=$( { realpath "$dir"; "$compiler" --version;
           find src data tools CMakeLists.txt -type f -print0 | sort -z | xargs -0 sha1sum; } |
  sha1sum | cut -d' ' -f1)
if [ ! -f "$dir/pgo/stamp" ] || [ "$(cat "$dir/pgo/stamp")" != "$stamp" ]; then
  echo "build-release: training the profile in $dir/pgo" >&2
  rm -rf "$dir/pgo"
  work=$(mktemp -d)
  trap 'rm -rf "$work"; use' EXIT
  cmake --preset release -B "$dir" -DECHOTAPS_PGO=generate -DECHOTAPS_TESTS=OFF -DECHOTAPS_BENCH=OFF >/dev/null
  cmake --build "$dir" -j"$jobs" --target echotaps demo_input >/dev/null
  for v in $(seq 0 13); do
    printf 'V %d N %+d d %d b %d\n' "$v" $(( (v % 3 ? -1 : 1) * (2500 + 90 * v) )) $(( 900 + 610 * v )) $(( (3 * v) % 16 ))
  done >"$work/taps.cfg"
  echo "12.5 q" >"$work/keys"
  printf '0.5 d\n12.5 q\n' >"$work/record-keys"
  train() {
    ULTRASND=220,1,5,11,7 ECHOTAPS_LINE_IN="$dir/demo-in.wav" ECHOTAPS_LINE_OUT="$work/out.wav" \
      "$dir/echotaps" "$@" >/dev/null
  }
  ECHOTAPS_KEYS=data/demo.keys train -c data/demo.cfg -t data/demo.lut
  ECHOTAPS_KEYS="$work/keys" train -c "$work/taps.cfg"
  ECHOTAPS_KEYS="$work/keys" train -c "$work/taps.cfg" -r 44100
  ECHOTAPS_KEYS="$work/record-keys" train -c "$work/taps.cfg" -s -r 44100 -o "$work/take.snd"
  if ! ls "$dir"/pgo/*.gcda >/dev/null 2>&1; then
    echo "build-release: the training left no counts in $dir/pgo" >&2
    exit 1
  fi
  echo "$stamp" >"$dir/pgo/stamp"
  rm -rf "$work"
  trap - EXIT
  use
fi
cmake --build "$dir" -j"$jobs" --target "${targets[@]}" >/dev/null
