#!/usr/bin/env bash
# EchoTaps against its peers on one job: ten minutes of 44.1 kHz pink noise
# through a multi-tap echo, file in, file out, long enough that no one's
# start-up hides the per-second cost. EchoTaps renders 14 unmuted voices at the
# default sampling rate, at -r 44100, and recording stereo at -s -r 44100 from a
# stereo file; ffmpeg's aecho 14 taps on the mono and on the stereo file, sox's
# echo 7 (the most it takes). EchoTaps runs as the quick start builds it
# (tools/run.sh) and as the benchmarks' release build; where both are the same
# file it is timed once. The jobs run round-robin, RUNS rounds (default 7), so
# that a shared machine's changing load falls on all of them alike. Shown: the
# median run's wall and CPU seconds and peak memory, the instructions retired
# (callgrind: the same on every run, whatever the load), and for each pair the
# median of the rounds' own ratios with their spread (lowest to highest).
#   BUILD=dir (default build-release)  RUNS=n  SECONDS_IN=s (default 600)
#   ECHOTAPS_BIN=path: time that binary as the release one (an older build, say)
#   QUICK_BIN=path: the quick start's binary (default what tools/run.sh builds)
#   COUNT_INSTRUCTIONS=0: skip the callgrind counts (valgrind, when present)
#   LIVE=0: skip the live CPU readings (bench/live_latency.sh, when jackd is present)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${RUNS:-7}
length=${SECONDS_IN:-600}

need=(sox ffmpeg time bc)
bash tools/apt-install.sh "${need[@]}" 2>/dev/null

source bench/echotaps_binary.sh
# shellcheck disable=SC2154  # set by echotaps_binary.sh
release=$echotaps
if [ -n "${QUICK_BIN:-}" ]; then
  quick=$(realpath "$QUICK_BIN")
else
  # What tools/run.sh builds: the release build, in build-release/.
  [ "$(realpath "${BUILD:-build-release}")" = "$(realpath build-release)" ] ||
    bash tools/build-release.sh build-release
  quick=$PWD/build-release/echotaps
fi
same=0
cmp -s "$quick" "$release" && same=1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
repo=$PWD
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

export ULTRASND=220,1,5,11,7 ECHOTAPS_LINE_IN=in.wav ECHOTAPS_KEYS=keys
declare -A cmd label
add_echotaps() {  # suffix binary
  cmd[et$1]="env ECHOTAPS_LINE_OUT=et$1.wav $2 -c taps.cfg"
  cmd[et44$1]="env ECHOTAPS_LINE_OUT=et44$1.wav $2 -c taps.cfg -r 44100"
  cmd[et44s$1]="env ECHOTAPS_LINE_IN=in2.wav ECHOTAPS_LINE_OUT=et44s$1.wav $2 -c taps.cfg -s -r 44100"
}
add_echotaps _rel "$release"
jobs=(et_rel et44_rel et44s_rel)
label[et_rel]="echotaps release, default rate"
label[et44_rel]="echotaps release, -r 44100"
label[et44s_rel]="echotaps release, -s -r 44100"
if [ "$same" = 0 ]; then
  add_echotaps _qs "$quick"
  jobs+=(et_qs et44_qs et44s_qs)
  label[et_qs]="echotaps quick start, default rate"
  label[et44_qs]="echotaps quick start, -r 44100"
  label[et44s_qs]="echotaps quick start, -s -r 44100"
fi
cmd[ffmpeg]="ffmpeg -nostdin -hide_banner -loglevel error -y -i in.wav -af aecho=0.6:0.5:$ff_delays:$ff_decays -c:a pcm_s16le ff.wav"
cmd[ffmpeg2]="ffmpeg -nostdin -hide_banner -loglevel error -y -i in2.wav -af aecho=0.6:0.5:$ff_delays:$ff_decays -c:a pcm_s16le ff2.wav"
cmd[sox]="sox -V1 in.wav sx.wav echo 0.6 0.5$sox_taps"
label[ffmpeg]="ffmpeg aecho, 14 taps"
label[ffmpeg2]="ffmpeg aecho, 14 taps, stereo file"
label[sox]="sox echo, 7 taps"
jobs+=(ffmpeg ffmpeg2 sox)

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

# Instructions retired, from callgrind (valgrind, when present): a few minutes
# for the whole set at 600 s.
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

printf '%s s of 44.1 kHz input (mono; stereo for -s), median of %s rounds\n' "$length" "$runs"
[ "$same" = 1 ] && printf 'the quick start builds the release binary: timed once (%s)\n' "$release"
printf '%-40s %8s %8s %10s %12s\n' job "wall s" "cpu s" "peak MB" "G instr"
for name in "${jobs[@]}"; do
  read -r wall cpu rss <"$name.median"
  printf '%-40s %8.3f %8.3f %10.1f %12s\n' "${label[$name]}" "$wall" "$cpu" "$(echo "$rss / 1024" | bc -l)" \
    "$(giga "${instr[$name]}")"
done
# Each round's own ratio (its jobs ran back to back, so a load that changes over
# the run falls on both): the median, and the lowest and highest of them.
ratio() {  # job peer target
  local rs median lo hi i="-"
  rs=$(paste -d' ' "$1.times" "$2.times" | while read -r a _ _ b _ _; do echo "$a / $b" | bc -l; done | sort -g)
  median=$(sed -n "$(( (runs + 1) / 2 ))p" <<<"$rs")
  lo=$(head -1 <<<"$rs")
  hi=$(tail -1 <<<"$rs")
  if [ -n "${instr[$1]}" ] && [ -n "${instr[$2]}" ]; then i=$(printf '%.2f' "$(echo "${instr[$1]} / ${instr[$2]}" | bc -l)"); fi
  local verdict=over
  if [ "$(echo "$hi <= $3" | bc -l)" = 1 ]; then
    verdict="within, every round"
  elif [ "$(echo "$median <= $3" | bc -l)" = 1 ]; then
    verdict=within
  fi
  printf '%-48s %8.2f %5.2f-%-5.2f %8s %8s %s\n' "${label[$1]} / ${label[$2]%%,*}" "$median" "$lo" "$hi" "$i" \
    "$3" "$verdict"
}
printf '%-48s %8s %11s %8s %8s\n' "pair (wall time)" median spread instr target
for suffix in _rel $([ "$same" = 0 ] && echo _qs); do
  ratio "et$suffix" sox 0.5
  ratio "et44$suffix" ffmpeg 0.8
  ratio "et44s$suffix" ffmpeg2 0.8
done
# The live path's CPU beside them: 14 voices at period 256 on a JACK dummy server (target: 1% of one core).
if command -v jackd >/dev/null && [ "${LIVE:-1}" = 1 ]; then
  bash "$repo/bench/live_latency.sh" "$release" | grep '^CPU' || echo "live: no reading"
fi
