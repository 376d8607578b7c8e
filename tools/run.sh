#!/usr/bin/env bash
# Builds EchoTaps and runs the delay. On a machine with an audio device and a
# terminal it plays live: the line input through the bundled taps to the line
# output, keys from the keyboard. Otherwise (or with --render) it renders the
# bundled demo input through the bundled taps and LUT file to build/demo-out.wav.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target echotaps demo_input
export ULTRASND=${ULTRASND:-220,1,5,11,7}

live=0
if [ "${1:-}" != "--render" ] && [ -t 0 ] && [ -t 1 ] &&
   ! ECHOTAPS_LINE_OUT=list ./build/echotaps 2>&1 | grep -q "no audio devices"; then
  live=1
fi
[ "${1:-}" = "--render" ] && shift

if [ "$live" = 1 ]; then
  echo "Playing live: line input to line output. Press '?' for the keys, 'q' to quit."
  ECHOTAPS_LINE_IN=device ECHOTAPS_LINE_OUT=device ./build/echotaps -c data/demo.cfg -t data/demo.lut "$@"
else
  ECHOTAPS_LINE_IN=build/demo-in.wav \
  ECHOTAPS_LINE_OUT=build/demo-out.wav \
  ECHOTAPS_KEYS=data/demo.keys \
    ./build/echotaps -c data/demo.cfg -t data/demo.lut "$@"
  echo "Rendered build/demo-out.wav (see README for a spectrogram)."
fi
