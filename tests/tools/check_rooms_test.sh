#!/usr/bin/env bash
# tools/check-rooms.sh against planted includes: a small source tree with a
# machine room and an adapters room, each case compiled by the real compiler
# (so the depfile is the compiler's own), then checked. An include that
# crosses the rooms fails the check, however it is spelt; one that keeps to
# them passes.
#   tests/tools/check_rooms_test.sh CXX
set -euo pipefail
cxx=${1:-c++}
checker="$(cd "$(dirname "$0")/../.." && pwd)/tools/check-rooms.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/src/machine" "$work/src/adapters" "$work/src/host" "$work/include/echotaps_machine"
echo '#pragma once' >"$work/src/machine/pic.h"
echo '#pragma once' >"$work/src/adapters/audio_files.h"
echo '#pragma once' >"$work/src/host/exit_signals.h"
ln -s "$work/src/machine" "$work/include/echotaps_machine/machine"

# name | the planted line | pass or fail | what the failure must name
cases=(
  'its own room|#include "machine/pic.h"|pass|'
  'the standard library|#include <vector>|pass|'
  'a relative path up and over|#include "../adapters/audio_files.h"|fail|src/adapters/audio_files.h'
  'a relative path to the host|#include "../host/exit_signals.h"|fail|src/host/exit_signals.h'
  'a host library by angle brackets|#include <sndfile.h>|fail|(sndfile;'
  'a live device library|#include <portaudio.h>|fail|(portaudio;'
)
failed=0
for c in "${cases[@]}"; do
  IFS='|' read -r name line want names <<<"$c"
  build="$work/build"
  rm -rf "$build"
  obj="$build/CMakeFiles/echotaps_machine.dir/src/machine"
  mkdir -p "$obj"
  echo 'echotaps_machine|machine|' >"$build/rooms.txt"
  printf '%s\nint planted;\n' "$line" >"$work/src/machine/planted.cpp"
  "$cxx" -std=c++20 -MD -MF "$obj/planted.cpp.o.d" -I"$work/include/echotaps_machine" \
    -c "$work/src/machine/planted.cpp" -o "$obj/planted.cpp.o"
  set +e
  said=$(bash "$checker" "$build" "$work" 2>&1)
  status=$?
  set -e
  if [ "$want" = pass ] && [ "$status" != 0 ]; then
    echo "FAIL: $name: the check refused it: $said"; failed=1
  elif [ "$want" = fail ] && [ "$status" != 1 ]; then
    echo "FAIL: $name: the check let it through (status $status): $said"; failed=1
  elif [ "$want" = fail ] && [[ "$said" != *"$names"* ]]; then
    echo "FAIL: $name: the refusal does not name $names: $said"; failed=1
  else
    echo "ok: $name"
  fi
done
exit "$failed"
