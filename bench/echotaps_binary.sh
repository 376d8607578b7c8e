# shellcheck shell=bash disable=SC2034  # $echotaps is for the scripts that source this
# Sourced by the bench scripts, from the repository's root: sets $echotaps to
# the binary to time, $ECHOTAPS_BIN when given (an older build, say), else a
# Release build in $BUILD (default build-release), made first.
if [ -n "${ECHOTAPS_BIN:-}" ]; then
  echotaps=$(realpath "$ECHOTAPS_BIN")
else
  cmake -S . -B "${BUILD:-build-release}" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "${BUILD:-build-release}" -j"$(nproc)" --target echotaps >/dev/null
  echotaps=$PWD/${BUILD:-build-release}/echotaps
fi
