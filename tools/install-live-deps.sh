#!/usr/bin/env bash
# Installs what the live audio path needs: the JACK server (its dummy backend
# drives the live tests) and JACK's headers for the tests' own client; ALSA's
# plug-ins and PulseAudio with its tools, so the device choice is made (and the
# PulseAudio live test runs) with them present, as on a desktop; PipeWire with
# its session manager and its PulseAudio server, for the same test on PipeWire
# (started by the test itself, no ALSA default taken over). Idempotent.
set -euo pipefail
exec bash "$(dirname "$0")/apt-install.sh" jackd2 libjack-jackd2-dev portaudio19-dev \
  libasound2-plugins pulseaudio pulseaudio-utils pipewire pipewire-pulse wireplumber
