#!/usr/bin/env bash
# The fuzz targets as a CI gate: installs clang and its sanitizer runtimes when
# missing, builds, and fuzzes every target for SECONDS (default 20) each, all
# at once. Fails on any crash, leak, timeout or sanitizer report.
#   tools/fuzz-ci.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-20}
bash tools/apt-install.sh clang libclang-rt-dev llvm cmake pkg-config libsndfile1-dev libsamplerate0-dev

# One finding is enough to fail; the corpus grown by earlier runs is kept.
if FUZZ_MAX_FINDINGS=1 bash tools/fuzz.sh "$seconds"; then
  echo "fuzz-ci: no findings"
else
  status=$?
  echo "fuzz-ci: FAILED (status $status); logs in ${FUZZ_BUILD:-build-fuzz}/logs" >&2
  exit 1
fi
