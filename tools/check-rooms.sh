#!/usr/bin/env bash
# Holds every library of the build to the rooms it may include: reads the
# compiler's own dependency output (the depfiles of a Makefile build, or
# ninja's deps log) for each library named in BUILD/rooms.txt, and fails on
# any header that lies in a room the library may not reach, or that belongs
# to a host library it does not link, however the include was spelt
# (a relative path, a symbolic link, an angle-bracket system include).
#   tools/check-rooms.sh BUILD [SOURCE]
# rooms.txt (written by CMake from the table in CMakeLists.txt), a line a library:
#   TARGET|ROOM ROOM ...|LIB LIB ...
# A ROOM is a folder under SOURCE/src ("machine" reaches src/machine and what is
# under it, "machine/." only the files of src/machine itself, "*" every room);
# a LIB is one of the host libraries below.
set -euo pipefail

build=${1:?usage: check-rooms.sh BUILD [SOURCE]}
source_dir=${2:-$(cd "$(dirname "$0")/.." && pwd)}
rules="$build/rooms.txt"
[ -f "$rules" ] || { echo "check-rooms: no $rules (configure first)" >&2; exit 2; }
src=$(realpath "$source_dir/src")

# "TARGET PATH" for every dependency of every object of the build.
dependencies() {
  if [ -f "$build/build.ninja" ]; then
    ninja -C "$build" -t deps 2>/dev/null | awk '
      /^[^ \t]/ { obj = $1; sub(/:$/, "", obj); next }
      NF && obj != "" { print obj, $1 }'
  else
    # shellcheck disable=SC2016 # awk fields, not shell expansions
    find "$build/CMakeFiles" -name '*.o.d' -print0 |
      xargs -0 awk '
        FNR == 1 { obj = FILENAME }
        { for (i = 1; i <= NF; i++) if ($i != "\\" && $i !~ /:$/) print obj, $i }'
  fi | sed -n 's|^\(.*/\)\{0,1\}CMakeFiles/\([^/ ]*\)\.dir/[^ ]* \(.*\)$|\2 \3|p' | sort -u
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dependencies >"$work/deps"
if [ ! -s "$work/deps" ]; then
  echo "check-rooms: no dependencies found under $build (build first)" >&2
  exit 2
fi
# Each path as the file system has it, relative ones taken from the build folder.
cut -d' ' -f2- "$work/deps" | sort -u >"$work/paths"
(cd "$build" && tr '\n' '\0' <"$work/paths" | xargs -0 realpath -m --) >"$work/real"
paste -d'\t' "$work/paths" "$work/real" >"$work/map"

# The host libraries, by the paths of their headers; the compiler's and the C
# library's own headers belong to none.
awk -v src="$src/" -v rules="$rules" '
  function library(p) {
    if (p ~ /\/sndfile\.hh?$/) return "sndfile"
    if (p ~ /\/speex\//) return "speexdsp"
    if (p ~ /\/samplerate\.h$/) return "samplerate"
    if (p ~ /\/portaudio\.h$/ || p ~ /\/pa_[a-z_]*\.h$/) return "portaudio"
    if (p ~ /\/rtmidi\// || p ~ /\/RtMidi\.h$/) return "rtmidi"
    if (p ~ /\/jack\//) return "jack"
    if (p ~ /\/alsa\//) return "alsa"
    if (p ~ /\/lv2\// || p ~ /\/lv2\.h$/ || p ~ /\/lilv(-0)?\//) return "lv2"
    if (p ~ /\/(term|curses|ncurses|termcap|unctrl|term_entry)\.h$/ || p ~ /\/ncurses\//) return "tinfo"
    if (p ~ /\/(gtest|gmock|benchmark)\//) return "testing"
    return ""
  }
  BEGIN {
    FS = "|"
    while ((getline line < rules) > 0) {
      split(line, f, "|")
      if (f[1] == "") continue
      known[f[1]] = 1; rooms[f[1]] = f[2]; libs[f[1]] = f[3]; targets++
    }
    FS = "\t"
  }
  FILENAME == ARGV[1] { real[$1] = $2; next }
  {
    target = $0; sub(/ .*/, "", target)
    path = substr($0, length(target) + 2)
    if (!(target in known)) next
    checked++
    p = real[path]
    if (index(p, src) == 1) {
      rel = substr(p, length(src) + 1)
      if (rel !~ /\//) next  # a file of src/ itself: the main of the program
      n = split(rooms[target], r, " "); ok = 0
      for (i = 1; i <= n; i++)
        if (r[i] == "*" || (r[i] ~ /\/\.$/ ? (index(rel, substr(r[i], 1, length(r[i]) - 1)) == 1 &&
            substr(rel, length(r[i])) !~ /\//) : index(rel, r[i] "/") == 1)) { ok = 1; break }
      if (!ok) {
        printf "check-rooms: %s may not include src/%s (it reaches: %s)\n", target, rel, rooms[target] > "/dev/stderr"
        bad++
      }
      next
    }
    lib = library(p)
    if (lib == "") next
    if ((" " libs[target] " ") ~ (" (" lib "|\\*) ")) next
    printf "check-rooms: %s may not include %s (%s; it links: %s)\n", target, p, lib,
           libs[target] == "" ? "no host library" : libs[target] > "/dev/stderr"
    bad++
  }
  END {
    if (bad) { printf "check-rooms: %d include(s) cross the rooms\n", bad > "/dev/stderr"; exit 1 }
    printf "check-rooms: %d dependencies of %d libraries, all inside their rooms\n", checked, targets
  }' "$work/map" "$work/deps"
