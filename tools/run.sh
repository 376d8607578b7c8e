#!/usr/bin/env bash
# From a fresh clone to the first sound: installs what running needs, builds
# the release binary (the one the benchmarks time), and runs the delay. On a
# machine with an audio device and a terminal it plays live: the line input
# through the bundled taps to the line output, keys from the keyboard.
# Otherwise (or with --render) it renders the bundled demo input through the
# bundled taps and LUT file to build-release/demo-out.wav.
#   bash tools/run.sh [--render] [echotaps options...]
set -euo pipefail
cd "$(dirname "$0")/.."
began=$(date +%s)
say() { echo "run.sh: $*" >&2; }

render=0
if [ "${1:-}" = "--render" ]; then
  render=1
  shift
fi

say "1/3 checking the packages running needs (tools/install-run-deps.sh)"
bash tools/install-run-deps.sh
say "2/3 building the release binary in build-release/ (tools/build-release.sh: optimised, trained on the demo; a few minutes the first time)"
bash tools/build-release.sh build-release demo_input
bin=build-release/echotaps

live=0
if [ "$render" = 0 ] && [ -t 0 ] && [ -t 1 ] &&
   ! ECHOTAPS_LINE_OUT=list "$bin" 2>&1 | grep -q "no audio devices"; then
  live=1
fi

if [ "$live" = 1 ]; then
  say "3/3 playing live: line input to line output through data/demo.cfg. Press '?' for the keys, 'q' to quit."
  ECHOTAPS_LINE_IN=device ECHOTAPS_LINE_OUT=device "$bin" -c data/demo.cfg -t data/demo.lut "$@"
  say "done in $(( $(date +%s) - began )) s"
else
  say "3/3 rendering build-release/demo-in.wav through data/demo.cfg to build-release/demo-out.wav"
  ECHOTAPS_LINE_IN=build-release/demo-in.wav \
  ECHOTAPS_LINE_OUT=build-release/demo-out.wav \
  ECHOTAPS_KEYS=data/demo.keys \
    "$bin" -c data/demo.cfg -t data/demo.lut "$@"
  say "done in $(( $(date +%s) - began )) s: build-release/demo-out.wav (10 s, 16-bit stereo, 44100 Hz)"
  say "to listen, on a machine with speakers:"
  say "  ECHOTAPS_LINE_IN=build-release/demo-out.wav ECHOTAPS_LINE_OUT=device $bin"
  say "  (the program with no taps: the file goes straight to the speakers; or aplay, paplay, play)"
  say "to see the echoes: docs/guide.md, 'A picture of the result'"
fi
