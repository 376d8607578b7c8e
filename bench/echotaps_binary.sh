# shellcheck shell=bash disable=SC2034  # $echotaps is for the scripts that source this
# Sourced by the bench scripts, from the repository's root: sets $echotaps to
# the binary to time, $ECHOTAPS_BIN when given (an older build, say), else the
# release build in $BUILD (default build-release), made first by
# tools/build-release.sh (link-time and profile-guided optimisation).
if [ -n "${ECHOTAPS_BIN:-}" ]; then
  echotaps=$(realpath "$ECHOTAPS_BIN")
else
  bash tools/build-release.sh "${BUILD:-build-release}"
  echotaps=$PWD/${BUILD:-build-release}/echotaps
fi
