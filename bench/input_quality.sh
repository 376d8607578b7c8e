#!/usr/bin/env bash
# How the line input reaches the card's 8-bit record stream at the default
# sampling rate (11025 Hz) from a 44.1 kHz file: the level of a -6 dBFS tone
# (RMS, dB of full scale: an untouched tone reads -9.0 dB) at frequencies an
# ideal converter keeps and at ones it must stop (they would fold into the band).
#   BUILD=dir (default build-release)   ECHOTAPS_BIN=path: that binary instead
set -euo pipefail
cd "$(dirname "$0")/.."
command -v sox >/dev/null || { echo "input_quality.sh needs sox (bash tools/install-deps.sh)"; exit 1; }
source bench/echotaps_binary.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
printf '0.1 d\n2.9 q\n' >keys
printf '%-10s %s\n' tone "level in the record stream"
for hz in 1000 4500 4850 5000 5300 5700 5840 6500 8000 15000; do
  sox -n -r 44100 -c 1 -b 16 in.wav synth 3 sine "$hz" vol 0.5 2>/dev/null
  rm -f ECHOTAPS.SND
  env ULTRASND=220,1,5,11,7 ECHOTAPS_LINE_IN=in.wav ECHOTAPS_LINE_OUT=out.wav ECHOTAPS_KEYS=keys \
    "$echotaps" >/dev/null
  # A second from the middle of the recording; sox reads the unsigned bytes.
  level=$(sox -t raw -e unsigned -b 8 -c 1 -r 11025 ECHOTAPS.SND -n trim 1 1 stats 2>&1 |
    sed -n 's/^RMS lev dB *//p')
  printf '%-10s %s dB\n' "$hz Hz" "$level"
done
