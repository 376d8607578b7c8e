#!/usr/bin/env bash
# Installs what the live audio path needs: the JACK server (its dummy backend
# drives the live tests) and JACK's headers for the tests' own client. Idempotent.
set -euo pipefail
packages=(jackd2 libjack-jackd2-dev portaudio19-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  # jackd2 asks whether to allow real-time priority; the tests run it without.
  echo "jackd2 jackd/tweak_rt_limits boolean false" | $SUDO debconf-set-selections 2>/dev/null || true
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
