#!/usr/bin/env bash
# Installs what the live audio path needs: the JACK server (its dummy backend
# drives the live tests) and JACK's headers for the tests' own client; ALSA's
# plug-ins and PulseAudio with its tools, so the device choice is made (and the
# PulseAudio live test runs) with them present, as on a desktop. Idempotent.
set -euo pipefail
exec bash "$(dirname "$0")/apt-install.sh" jackd2 libjack-jackd2-dev portaudio19-dev \
  libasound2-plugins pulseaudio pulseaudio-utils
