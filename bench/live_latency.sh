#!/usr/bin/env bash
# The live path on a JACK server with the dummy backend: round-trip latency of
# the dry signal (jack_iodelay through the program's input and output) at
# periods 64, 128, 256 and 512, with the server at 44100 Hz (the card's own
# rate) and at 48000 Hz (the converters at both jacks); the same-cycle latency
# of the plug-in in jalv (the program in the server's own cycle, through the
# low-delay converters) at periods 64, 128 and 256; and the CPU the program uses with 14 voices
# playing, as a share of one core over 20 s, at the default sampling rate and at
# `-s -r 44100`.
#   bash bench/live_latency.sh [path/to/echotaps]   (default: build/echotaps)
#   LATENCY_ONLY=1 bash bench/live_latency.sh   the latency tables alone
#   SOAK=300 bash bench/live_latency.sh   also runs 300 s at period 128 and counts underruns
# Each table is run through rings (ECHOTAPS_JACK_CYCLE=ring, the program on a thread
# of its own) and then in the process callback itself (same: lock-step on the
# low-delay converters, at most 1 ms net at every period).
# Targets, on a quiet machine: the round trip net of the graph's own loop at most
# two periods plus 1 ms (172, 300, 556 frames at 64, 128, 256 at 44.1 kHz; 176,
# 304, 560 at 48 kHz); no underrun over
# 5 minutes at period 128; CPU under 5% of one core; the plug-in's same-cycle
# round trip net of the graph's loop at most 1 ms (44 frames) at every period.
set -euo pipefail
bin=$(realpath "${1:-build/echotaps}")
command -v jackd >/dev/null || { echo "jackd is not installed (tools/install-live-deps.sh)"; exit 1; }
work=$(mktemp -d)
server=""
prog=""
cleanup() {
  if [ -n "$prog" ]; then kill "$prog" 2>/dev/null || true; fi
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export JACK_DEFAULT_SERVER="echotaps-bench-$$"
rate=44100
cd "$work"

start_server() {  # period
  jackd --no-realtime -d dummy -r "$rate" -p "$1" >/dev/null 2>&1 &
  server=$!
  for _ in $(seq 50); do jack_lsp >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "jackd did not start"; exit 1
}
stop_server() { kill "$server"; wait "$server" 2>/dev/null || true; server=""; }

start_program() {  # config seconds [program arguments]
  local config=$1 seconds=$2; shift 2
  printf '%s q\n' "$seconds" > keys
  ECHOTAPS_JACK_CYCLE=${cycle:-ring} ECHOTAPS_LINE_IN=device ECHOTAPS_LINE_OUT=device ECHOTAPS_KEYS=keys ULTRASND=220,1,5,11,7 \
    "$bin" -c "$config" "$@" >prog.out 2>prog.err &
  prog=$!
  for _ in $(seq 100); do
    jack_lsp -c 2>/dev/null | grep -q 'echotaps:in_0' && jack_lsp -c echotaps:in_0 2>/dev/null | grep -q system && return 0
    sleep 0.1
  done
  echo "the program's ports did not come up"; cat prog.err; exit 1
}
stop_program() { wait "$prog" || true; prog=""; }

# No taps for the latency: only the dry signal comes back.
printf '' > none.cfg
latency_table() {
goal="2 periods + 1 ms"
[ "${cycle:-ring}" = same ] && goal="lock-step + 1 ms"
echo "ECHOTAPS_JACK_CYCLE=${cycle:-ring}"
echo "period  round trip (frames)   net of the graph's loop  target: $goal  (ms at $rate Hz)"
for period in 64 128 256 512; do
  start_server "$period"
  start_program none.cfg 12
  for p in $(jack_lsp echotaps: | grep -E 'in_|out_'); do
    for peer in $(jack_lsp -c "$p" | tail -n +2); do jack_disconnect "$p" "$peer" 2>/dev/null || jack_disconnect "$peer" "$p" 2>/dev/null || true; done
  done
  stdbuf -o0 jack_iodelay >iodelay.txt 2>/dev/null &
  io=$!
  sleep 0.5
  jack_connect jack_delay:out echotaps:in_0
  jack_connect echotaps:out_0 jack_delay:in
  sleep 6
  kill "$io"; wait "$io" 2>/dev/null || true
  frames=$(tr '\r' '\n' < iodelay.txt | grep -oE '^ *[0-9.]+ frames' | tail -1 | awk '{print $1}')
  stop_program
  stop_server
  if [ -z "$frames" ]; then echo "$period  (no reading)"; continue; fi
  net=$(echo "$frames - $period" | bc)
  target=$((2 * period + rate / 1000))
  # In the process callback: 1 ms, beside any latency the lock-step is told to
  # keep (LOCKSTEP_LATENCY; its low-delay converters keep within the 1 ms).
  if [ "${cycle:-ring}" = same ]; then target=$((${LOCKSTEP_LATENCY:-0} + rate / 1000)); fi
  printf '%6d  %10.1f (%5.2f ms)  %10.1f (%5.2f ms)  %6d (%5.2f ms)  %s\n' "$period" "$frames" \
    "$(echo "$frames * 1000 / $rate" | bc -l)" "$net" "$(echo "$net * 1000 / $rate" | bc -l)" \
    "$target" "$(echo "$target * 1000 / $rate" | bc -l)" \
    "$(if [ "$(echo "$net <= $target" | bc)" = 1 ]; then echo met; else echo missed; fi)"
  grep -E 'underrun|overrun|shortfall|later|in time' prog.err || true
done
}
latency_table
rate=48000 latency_table
rate=44100
# Lock-step takes the card's rate only.
cycle=same latency_table

# The plug-in in jalv: the program runs inside the server's process callback,
# so what comes back is late by the plug-in's own latency alone.
same_cycle_table() {
  local bundle
  bundle=$(realpath "$(dirname "$bin")/echotaps.lv2")
  if ! command -v jalv >/dev/null || [ ! -d "$bundle" ]; then echo "same-cycle latency: jalv or $bundle missing"; return 0; fi
  mkdir -p lv2 && ln -sfn "$bundle" lv2/echotaps.lv2
  echo "same-cycle latency (the plug-in in jalv, $rate Hz)"
  echo "period  round trip (frames)   net of the graph's loop  target: 1 ms"
  for period in 64 128 256; do
    start_server "$period"
    # jalv runs while its standard input is open; $! is jalv's own id.
    sleep 15 | LV2_PATH="$PWD/lv2" jalv -n etjalv urn:echotaps:lv2 >jalv.log 2>&1 &
    prog=$!
    for _ in $(seq 100); do jack_lsp 2>/dev/null | grep -q '^etjalv:out_l$' && break; sleep 0.1; done
    for p in $(jack_lsp etjalv: | grep -E 'in_|out_'); do
      for peer in $(jack_lsp -c "$p" | tail -n +2); do jack_disconnect "$p" "$peer" 2>/dev/null || jack_disconnect "$peer" "$p" 2>/dev/null || true; done
    done
    stdbuf -o0 jack_iodelay >iodelay.txt 2>/dev/null &
    io=$!
    sleep 0.5
    jack_connect jack_delay:out etjalv:in_l
    jack_connect etjalv:out_l jack_delay:in
    sleep 6
    kill "$io"; wait "$io" 2>/dev/null || true
    kill "$prog" 2>/dev/null || true
    wait "$prog" 2>/dev/null || true
    prog=""
    stop_server
    frames=$(tr '\r' '\n' < iodelay.txt | grep -oE '^ *[0-9.]+ frames' | tail -1 | awk '{print $1}')
    if [ -z "$frames" ]; then echo "$period  (no reading)"; continue; fi
    net=$(echo "$frames - $period" | bc)
    target=$((rate / 1000))
    printf '%6d  %10.1f (%5.2f ms)  %10.1f (%5.2f ms)  %6d (%5.2f ms)  %s\n' "$period" "$frames" \
      "$(echo "$frames * 1000 / $rate" | bc -l)" "$net" "$(echo "$net * 1000 / $rate" | bc -l)" \
      "$target" "$(echo "$target * 1000 / $rate" | bc -l)" \
      "$(if [ "$(echo "$net <= $target" | bc)" = 1 ]; then echo met; else echo missed; fi)"
  done
}
same_cycle_table

if [ -n "${SOAK:-}" ]; then
  for cycle in ring same; do
    start_server 128
    start_program none.cfg "$SOAK"
    stop_program
    stop_server
    printf 'period 128 for %s s, ECHOTAPS_JACK_CYCLE=%s: ' "$SOAK" "$cycle"
    if grep -qE 'underrun|later|in time' prog.err; then echo; cat prog.err; else echo "no underrun"; fi
  done
  cycle=ring
fi

[ -n "${LATENCY_ONLY:-}" ] && exit 0  # the tables alone

# 14 taps, each its own delay, all playing.
: > taps.cfg
for v in $(seq 0 13); do echo "V $v N +3000 d $((1000 + 500 * v)) b $((v % 16))" >> taps.cfg; done
cpu() {  # label, then the program's own arguments
  local label=$1; shift
  start_server 256
  start_program taps.cfg 30 "$@"
  sleep 5  # past start-up
  hz=$(getconf CLK_TCK)
  read -r u0 s0 < <(awk '{print $14, $15}' /proc/$prog/stat)
  sleep 20
  read -r u1 s1 < <(awk '{print $14, $15}' /proc/$prog/stat)
  stop_program
  stop_server
  ticks=$(( (u1 - u0) + (s1 - s0) ))
  printf 'CPU with 14 voices, period 256, %s: %.2f%% of one core over 20 s (user %d, system %d ticks at %d Hz)\n' \
    "$label" "$(echo "$ticks * 100 / ($hz * 20)" | bc -l)" $((u1 - u0)) $((s1 - s0)) "$hz"
  grep -E 'underrun|overrun|shortfall|later' prog.err || echo "  no underruns or overruns"
}
cpu "default rate"
cpu "-s -r 44100" -s -r 44100

# The plug-in's CPU per second of audio (bench/plugin_bench.cpp), when it is built.
plugin_bench="$(dirname "$bin")/bench/plugin_bench"
if [ -x "$plugin_bench" ]; then
  for pc in converters=low-delay converters=exact; do
    ms=$(ECHOTAPS_PC=$pc "$plugin_bench" --benchmark_min_time=2 2>/dev/null | awk '/^BM_PluginSecondOfAudio/ {print $4}')
    printf 'plug-in CPU with 14 voices, cycles of 256, %s: %s ms a second of audio (%.2f%% of one core)\n' \
      "$pc" "$ms" "$(echo "${ms:-0} / 10" | bc -l)"
  done
fi
