#!/usr/bin/env bash
# The release binary, the one the benchmarks time: Release, link-time
# optimisation, and profile-guided optimisation trained on renders of the
# demo input (the delay at the card's default rate, at 44.1 kHz, recording
# stereo, writing the data file). Its output bytes are any build's.
#   bash tools/build-release.sh [dir] [target...]   (default build-release, echotaps)
# The counts are taken again only when the sources have changed since; other
# targets named (e2e_tests, say) are built from the same counts.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-release}
shift || true
targets=(echotaps "$@")
jobs=$(nproc)

# What the counts were taken from: the sources, the build's files, this script.
stamp=$(find src data CMakeLists.txt tools/build-release.sh -type f -print0 | sort -z | xargs -0 sha1sum |
  sha1sum | cut -d' ' -f1)
if [ ! -f "$dir/pgo/stamp" ] || [ "$(cat "$dir/pgo/stamp")" != "$stamp" ]; then
  echo "build-release: training the profile in $dir/pgo"
  rm -rf "$dir/pgo"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DECHOTAPS_PGO=generate >/dev/null
  cmake --build "$dir" -j"$jobs" --target echotaps demo_input >/dev/null
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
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
  echo "$stamp" >"$dir/pgo/stamp"
fi
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DECHOTAPS_PGO=use >/dev/null
cmake --build "$dir" -j"$jobs" --target "${targets[@]}" >/dev/null
