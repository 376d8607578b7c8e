#!/usr/bin/env bash
# The live path on a desktop's sound server, started here with no sound card:
# PulseAudio, and PipeWire (with WirePlumber under a session bus of its own)
# answering as PulseAudio. One null sink is both the line out and, through its
# monitor, the line in; a click played into it comes back once per round trip,
# and the spacing of the clicks recorded off the monitor is the round trip.
#   bash bench/live_desktop_latency.sh [path/to/echotaps]   (default: build/echotaps)
#   SECONDS_EACH=120 bash bench/live_desktop_latency.sh     the 2-minute runs: any underrun is shown
# Target: a round trip of at most 20 ms, no underrun over 2 minutes.
set -euo pipefail
bin=$(realpath "${1:-build/echotaps}")
seconds=${SECONDS_EACH:-10}
rate=44100
for t in pacat parec python3; do command -v "$t" >/dev/null || { echo "$t is not installed (tools/install-live-deps.sh)"; exit 1; }; done
work=$(mktemp -d /tmp/echotaps-desk-XXXXXX)
server=""
cleanup() {
  if [ -n "$server" ]; then kill -- "-$server" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

start_server() {  # pulseaudio | pipewire
  local d=$work/$1
  mkdir -p "$d"
  local sock
  if [ "$1" = pulseaudio ]; then
    sock=$d/native
    printf 'load-module module-null-sink sink_name=loop rate=%s\nset-default-source loop.monitor\nset-default-sink loop\nload-module module-native-protocol-unix socket=%s auth-anonymous=1\n' \
      "$rate" "$sock" > "$d/server.pa"
    setsid env -u PULSE_SERVER -u DBUS_SESSION_BUS_ADDRESS HOME="$d" XDG_RUNTIME_DIR="$d" XDG_CONFIG_HOME="$d/config" \
      PULSE_RUNTIME_PATH="$d/runtime" PULSE_STATE_PATH="$d/state" \
      pulseaudio -n --daemonize=no --system=false --exit-idle-time=-1 --use-pid-file=no --disallow-exit \
      --realtime=no --high-priority=no -F "$d/server.pa" >/dev/null 2>&1 &
  else
    sock=$d/runtime/native
    setsid env -u PULSE_SERVER -u DBUS_SESSION_BUS_ADDRESS HOME="$d" XDG_RUNTIME_DIR="$d" XDG_CONFIG_HOME="$d/config" \
      PULSE_RUNTIME_PATH="$d/runtime" PIPEWIRE_RUNTIME_DIR="$d" XDG_STATE_HOME="$d/state" \
      dbus-run-session -- sh -c 'pipewire & sleep 0.3; wireplumber & pipewire-pulse & wait' >/dev/null 2>&1 &
  fi
  server=$!
  for _ in $(seq 100); do [ -S "$sock" ] && break; sleep 0.1; done
  [ -S "$sock" ] || { echo "$1 did not come up"; exit 1; }
  export PULSE_SERVER=unix:$sock
  if [ "$1" = pipewire ]; then
    pactl load-module module-null-sink sink_name=loop rate=$rate channels=2 >/dev/null
    pactl set-default-sink loop
    pactl set-default-source loop.monitor
  fi
}
stop_server() { kill -- "-$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; server=""; }

python3 -c "
import struct
s=[0.0]*$rate; s[$rate//2]=0.9
open('$work/click.raw','wb').write(struct.pack('<%df'%len(s),*s))"
: > "$work/none.cfg"
printf '%s q\n' "$((seconds + 2))" > "$work/keys"

echo "server      round trip (frames, ms at $rate Hz)   clicks heard   target 20 ms"
for kind in pulseaudio pipewire; do
  command -v "$kind" >/dev/null || { echo "$kind: not installed"; continue; }
  start_server "$kind"
  raw=$work/$kind.raw
  parec -d loop.monitor --raw --format=float32le --rate=$rate --channels=1 --latency-msec=5 > "$raw" &
  rec=$!
  (cd "$work" && JACK_DEFAULT_SERVER=echotaps-desk-none-$$ ECHOTAPS_LINE_IN=device ECHOTAPS_LINE_OUT=device \
    ECHOTAPS_KEYS=keys ULTRASND=220,1,5,11,7 "$bin" -c none.cfg > "$kind.out" 2> "$kind.err") &
  prog=$!
  sleep 1.5
  pacat -d loop --raw --format=float32le --rate=$rate --channels=1 "$work/click.raw"
  wait "$prog" || true
  kill "$rec"; wait "$rec" 2>/dev/null || true
  stop_server
  python3 - "$raw" "$kind" "$rate" <<'PY'
import struct, sys
data = open(sys.argv[1], 'rb').read()
n = len(data) // 4
x = struct.unpack('<%df' % n, data[:4 * n])
rate = int(sys.argv[3])
at, i = [], 0
while i < n:
    if abs(x[i]) > 0.2:
        seg = [abs(v) for v in x[i:i + 50]]
        j = i + seg.index(max(seg))
        at.append(j)
        i = j + rate // 500
    else:
        i += 1
d = sorted(at[k + 1] - at[k] for k in range(len(at) - 1))
if not d:
    print('%-10s  (no reading)' % sys.argv[2])
else:
    m = d[len(d) // 2]
    print('%-10s  %6d (%5.1f ms)  from %d to %d   %6d        %s' % (sys.argv[2], m, 1000.0 * m / rate, d[0], d[-1],
          len(at), 'met' if 1000.0 * m / rate <= 20 else 'missed'))
PY
  grep -E 'underrun|overrun|shortfall|later|fault' "$work/$kind.err" || echo "  no underrun over $seconds s"
done
