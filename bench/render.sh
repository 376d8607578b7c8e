#!/usr/bin/env bash
# Times a 60 s render: 44.1 kHz mono input, 14 unmuted voices, file in and
# file out on the virtual clock. Prints wall and CPU seconds, the multiple of
# real time and the peak memory.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/echotaps_binary.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sox -n -r 44100 -c 1 -b 16 "$work/in.wav" synth 60 pinknoise vol 0.3 2>/dev/null \
  || { echo "render.sh needs sox (bash tools/install-deps.sh)"; exit 1; }
for v in $(seq 0 13); do
  printf 'V %d N %+d d %d b %d\n' "$v" $(( (v % 2 ? -1 : 1) * (3000 + 70 * v) )) $(( 600 + 700 * v )) $(( v % 16 ))
done >"$work/taps.cfg"
echo "60.5 q" >"$work/keys"
cd "$work"
/usr/bin/time -f "%e %U %S %M" -o time.txt env ULTRASND=220,1,5,11,7 ECHOTAPS_LINE_IN=in.wav \
  ECHOTAPS_LINE_OUT=out.wav ECHOTAPS_KEYS=keys "$echotaps" -c taps.cfg -r 44100 >/dev/null
read -r wall user sys rss <time.txt
cpu=$(echo "$user + $sys" | bc -l)
printf 'echotaps 60 s render, 14 voices: wall %.2f s, cpu %.2f s, %.0fx real time, peak memory %.1f MB\n' \
  "$wall" "$cpu" "$(echo "60 / $wall" | bc -l)" "$(echo "$rss / 1024" | bc -l)"
