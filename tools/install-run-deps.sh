#!/usr/bin/env bash
# Installs the Debian packages EchoTaps needs to build and run (lv2-dev: the
# plug-in), nothing more
# (tools/install-deps.sh adds what the tests and CI need). Idempotent.
# RtMidi wants a JACK library: jackd2's, named here so that apt does not pick another.
set -euo pipefail
exec bash "$(dirname "$0")/apt-install.sh" build-essential cmake pkg-config libsndfile1-dev \
  libsamplerate0-dev libspeexdsp-dev portaudio19-dev librtmidi-dev libjack-jackd2-dev ninja-build \
  libncurses-dev lv2-dev
