#!/usr/bin/env bash
# Installs the Debian packages EchoTaps needs to build, test and run. Idempotent.
# RtMidi wants a JACK library: jackd2's, named here so that apt does not pick another.
set -euo pipefail
exec bash "$(dirname "$0")/apt-install.sh" build-essential cmake pkg-config googletest libgtest-dev \
  libbenchmark-dev libsndfile1-dev libsamplerate0-dev libspeexdsp-dev portaudio19-dev sox bc time tmux \
  clang clang-format shellcheck librtmidi-dev libjack-jackd2-dev libncurses-dev
