#!/usr/bin/env bash
# EchoTaps against its peers on one job: 60 s of 44.1 kHz mono input through a
# multi-tap echo, file in, file out. EchoTaps renders 14 unmuted voices (at the
# default sampling rate, at -r 44100, and recording stereo at -s -r 44100 from a
# stereo file), ffmpeg's aecho 14 taps, sox's echo 7 (the most it takes). Each
# is run RUNS times (default 5); the median run by wall time is shown, with its
# CPU seconds, peak memory and the instructions it retires (callgrind: the same
# on every run, whatever the machine's load).
#   BUILD=dir (default build-release)  RUNS=n  SECONDS_IN=s (default 60)
#   ECHOTAPS_BIN=path: time that binary instead of building one (an older build, say)
#   COUNT_INSTRUCTIONS=0: skip the callgrind instruction counts (valgrind, when present)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${RUNS:-5}
length=${SECONDS_IN:-60}

need=()
command -v sox >/dev/null || need+=(sox)
command -v ffmpeg >/dev/null || need+=(ffmpeg)
[ -x /usr/bin/time ] || need+=(time)
command -v bc >/dev/null || need+=(bc)
if [ ${#need[@]} -gt 0 ]; then
  echo "installing ${need[*]}"
  if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${need[@]}" >/dev/null
fi

source bench/echotaps_binary.sh

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
sox -n -r 44100 -c 1 -b 16 in.wav synth "$length" pinknoise vol 0.3 2>/dev/null
sox -n -r 44100 -c 2 -b 16 in2.wav synth "$length" pinknoise pinknoise vol 0.3 2>/dev/null
# The taps of bench/render.sh; delays are in samples at the sampling rate.
for v in $(seq 0 13); do
  printf 'V %d N %+d d %d b %d\n' "$v" $(( (v % 2 ? -1 : 1) * (3000 + 70 * v) )) $(( 600 + 700 * v )) $(( v % 16 ))
done >taps.cfg
echo "$length.5 q" >keys
# The same delays for the peers, in milliseconds at 11025 Hz, with a decay per tap.
ff_delays="" ff_decays="" sox_taps=""
for v in $(seq 0 13); do
  ms=$(( (600 + 700 * v) * 1000 / 11025 ))
  ff_delays+="${ff_delays:+|}$ms"
  ff_decays+="${ff_decays:+|}0.$(( 40 - 2 * v ))"
  (( v % 2 == 0 )) && sox_taps+=" $ms 0.$(( 40 - 2 * v ))"
done

# The four jobs, each a command line; they are run round-robin, RUNS rounds, so
# that a shared machine's changing load falls on all of them alike.
export ULTRASND=220,1,5,11,7 ECHOTAPS_LINE_IN=in.wav ECHOTAPS_KEYS=keys
jobs=(echotaps echotaps44 echotaps44s ffmpeg sox)
declare -A cmd
cmd[echotaps]="env ECHOTAPS_LINE_OUT=et.wav $echotaps -c taps.cfg"
cmd[echotaps44]="env ECHOTAPS_LINE_OUT=et44.wav $echotaps -c taps.cfg -r 44100"
cmd[echotaps44s]="env ECHOTAPS_LINE_IN=in2.wav ECHOTAPS_LINE_OUT=et44s.wav $echotaps -c taps.cfg -s -r 44100"
cmd[ffmpeg]="ffmpeg -nostdin -hide_banner -loglevel error -y -i in.wav -af aecho=0.6:0.5:$ff_delays:$ff_decays -c:a pcm_s16le ff.wav"
cmd[sox]="sox -V1 in.wav sx.wav echo 0.6 0.5$sox_taps"

for name in "${jobs[@]}"; do : >"$name.times"; done
for _ in $(seq "$runs"); do
  for name in "${jobs[@]}"; do
    # Wall and CPU to the millisecond from bash's own timing (GNU time prints
    # hundredths); GNU time for the peak memory. The command line is split into words on purpose.
    TIMEFORMAT='%3R %3U %3S'
    # shellcheck disable=SC2086
    { time /usr/bin/time -f "%M" -o rss.txt ${cmd[$name]} >/dev/null 2>"$name.err" || {
      echo "$name failed:"; cat "$name.err"; exit 1; }; } 2>t.txt
    read -r wall user sys <t.txt
    echo "$wall $(echo "$user + $sys" | bc -l) $(cat rss.txt)" >>"$name.times"
  done
done
# "wall cpu rss_kb" of the median run by wall time.
for name in "${jobs[@]}"; do sort -n "$name.times" | sed -n "$(( (runs + 1) / 2 ))p" >"$name.median"; done

# Instructions retired, from callgrind (valgrind, when present).
declare -A instr
for name in "${jobs[@]}"; do instr[$name]=""; done
if command -v valgrind >/dev/null && [ "${COUNT_INSTRUCTIONS:-1}" = 1 ]; then
  for name in "${jobs[@]}"; do
    # shellcheck disable=SC2086
    instr[$name]=$(valgrind --tool=callgrind --trace-children=yes --callgrind-out-file=/dev/null ${cmd[$name]} 2>&1 \
      >/dev/null | sed -n "s/.*I *refs: *//p" | tail -1 | tr -d ,)
  done
fi
giga() { if [ -n "$1" ]; then printf '%.3f' "$(echo "$1 / 1000000000" | bc -l)"; else printf '-'; fi; }

printf '%s s of 44.1 kHz input (mono; stereo for -s), median of %s runs\n' "$length" "$runs"
printf '%-38s %8s %8s %10s %12s\n' job "wall s" "cpu s" "peak MB" "G instr"
show() {
  read -r wall cpu rss <"$1.median"
  printf '%-38s %8.3f %8.3f %10.1f %12s\n' "$2" "$wall" "$cpu" "$(echo "$rss / 1024" | bc -l)" "$(giga "${instr[$1]}")"
}
show echotaps "echotaps, 14 voices (default rate)"
show echotaps44 "echotaps, 14 voices, -r 44100"
show echotaps44s "echotaps, 14 voices, -s -r 44100"
show ffmpeg "ffmpeg aecho, 14 taps"
show sox "sox echo, 7 taps"
# The ratio of the medians, and the median of each round's own ratio: a round
# runs the jobs back to back, so a load that changes over the run falls on both.
ratio() {
  read -r w1 c1 _ <"$1.median"
  read -r w2 c2 _ <"$2.median"
  local i="-"
  if [ -n "${instr[$1]}" ] && [ -n "${instr[$2]}" ]; then i=$(printf '%.2f' "$(echo "${instr[$1]} / ${instr[$2]}" | bc -l)"); fi
  local paired
  paired=$(paste -d' ' "$1.times" "$2.times" | while read -r a _ _ b _ _; do echo "$a / $b" | bc -l; done |
    sort -g | sed -n "$(( (runs + 1) / 2 ))p")
  printf '%-38s %8.2f %8.2f %10.2f %12s\n' "$3" "$(echo "$w1 / $w2" | bc -l)" "$(echo "$c1 / $c2" | bc -l)" \
    "$paired" "$i"
}
printf '%-38s %8s %8s %10s %12s\n' ratio wall cpu "per round" instr
ratio echotaps ffmpeg "EchoTaps / ffmpeg"
ratio echotaps sox "EchoTaps / sox"
ratio echotaps44 ffmpeg "EchoTaps -r 44100 / ffmpeg"
ratio echotaps44 sox "EchoTaps -r 44100 / sox"
ratio echotaps44s ffmpeg "EchoTaps -s -r 44100 / ffmpeg"
