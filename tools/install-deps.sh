#!/usr/bin/env bash
# Installs the Debian packages EchoTaps needs to build, test and run. Idempotent.
set -euo pipefail
packages=(build-essential cmake pkg-config googletest libgtest-dev libbenchmark-dev
          libsndfile1-dev libsamplerate0-dev portaudio19-dev sox bc time)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq "${missing[@]}"
fi
