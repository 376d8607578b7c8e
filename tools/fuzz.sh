#!/usr/bin/env bash
# Builds the libFuzzer targets and fuzzes each of them for SECONDS (default
# 3600), all in parallel, then prints runs, seconds and findings per target.
#   tools/fuzz.sh [SECONDS] [TARGET...]
# Environment: FUZZ_BUILD (build dir, default build-fuzz), FUZZ_JOBS (targets
# at once, default all), FUZZ_MAX_FINDINGS (a target stops after this many,
# default 5; after a finding it restarts for the time left).
# Grown corpora: $FUZZ_BUILD/corpus/<target>; findings (crash-*, leak-*,
# timeout-*, oom-*): $FUZZ_BUILD/findings/<target>/. Exit status 1 when this
# run found anything.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 2
root=$(pwd)

all_targets=(fparse vconfig lut cmdline ultrasnd keyscript midimap card audiofile)
seconds=${1:-3600}
shift $(( $# > 0 ? 1 : 0 ))
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all_targets[@]}")
build=${FUZZ_BUILD:-build-fuzz}
jobs=${FUZZ_JOBS:-${#targets[@]}}
max_findings=${FUZZ_MAX_FINDINGS:-5}

case "$seconds" in ''|*[!0-9]*) echo "fuzz.sh: SECONDS must be a whole number" >&2; exit 2;; esac
for t in "${targets[@]}"; do
  [[ " ${all_targets[*]} " == *" $t "* ]] || { echo "fuzz.sh: no target '$t' (${all_targets[*]})" >&2; exit 2; }
done

cmake --preset fuzz -B "$build" >/dev/null || exit 2
cmake --build "$build" -j"$(nproc)" --target "${targets[@]/%/_fuzz}" >"$build/fuzz-build.log" 2>&1 || {
  tail -40 "$build/fuzz-build.log" >&2; exit 2; }

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
command -v llvm-symbolizer >/dev/null && export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer)}

# One target for its whole time; restarts after a finding while time is left.
# Writes "runs seconds findings" to $build/logs/<target>.stats.
fuzz_one() {
  local t=$1 exe="$root/$build/fuzz/${1}_fuzz"
  local corpus="$root/$build/corpus/$t" seeds="$root/tests/fuzz_corpus/$t"
  local findings="$root/$build/findings/$t" log="$root/$build/logs/$t.log"
  mkdir -p "$corpus" "$findings"
  : >"$log"
  local start now left runs=0 found=0 rc n from segment=0
  start=$(date +%s)
  while :; do
    now=$(date +%s); left=$(( seconds - (now - start) ))
    [ "$left" -le 0 ] && break
    segment=$((segment + 1))
    from=$(wc -l <"$log")
    echo "=== $t segment $segment: ${left}s" >>"$log"
    (cd "$findings" && "$exe" "$corpus" "$seeds" -max_total_time="$left" -print_final_stats=1 \
        -timeout=10 -rss_limit_mb=2048 -max_len=4096 -artifact_prefix="$findings/" >>"$log" 2>&1)
    rc=$?
    # The final stats, or for a segment that died without them its last status line.
    n=$(tail -n +"$((from + 1))" "$log" | grep -o 'stat::number_of_executed_units: *[0-9]*' | grep -o '[0-9]*$')
    [ -n "$n" ] || n=$(tail -n +"$((from + 1))" "$log" | grep -oE '^#[0-9]+' | tail -1 | tr -d '#')
    runs=$((runs + ${n:-0}))
    [ "$rc" -eq 0 ] && break   # ended on time
    found=$((found + 1))
    [ "$found" -ge "$max_findings" ] && break
  done
  now=$(date +%s)
  echo "$runs $((now - start)) $found" >"$root/$build/logs/$t.stats"
}

mkdir -p "$build/logs"
running=0
for t in "${targets[@]}"; do
  fuzz_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then wait -n; running=$((running - 1)); fi
done
wait

status=0
printf '%-10s %12s %8s %9s\n' target runs seconds findings
for t in "${targets[@]}"; do
  read -r runs secs found <"$build/logs/$t.stats"
  printf '%-10s %12s %8s %9s\n' "$t" "$runs" "$secs" "$found"
  if [ "$found" -gt 0 ]; then
    status=1
    # shellcheck disable=SC2012  # libFuzzer names its findings crash-<hash> and the like: plain names
    ls -t "$build/findings/$t" | head -"$found" | sed "s|^|    $build/findings/$t/|"  # newest first
    grep -m3 -E 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error|FUZZ_CHECK failed|SUMMARY' \
      "$build/logs/$t.log" | sed 's/^/    /'
  fi
done
exit $status
