#!/usr/bin/env bash
# Builds EchoTaps and runs the demo: the bundled input through the bundled
# taps and LUT file, rendered to build/demo-out.wav.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target echotaps demo_input
ECHOTAPS_LINE_IN=build/demo-in.wav \
ECHOTAPS_LINE_OUT=build/demo-out.wav \
ECHOTAPS_KEYS=data/demo.keys \
ULTRASND=220,1,5,11,7 \
  ./build/echotaps -c data/demo.cfg -t data/demo.lut "$@"
echo "Rendered build/demo-out.wav (see README for a spectrogram)."
