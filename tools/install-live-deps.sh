#!/usr/bin/env bash
# Installs what the live audio path needs: the JACK server (its dummy backend
# drives the live tests) and JACK's headers for the tests' own client. Idempotent.
set -euo pipefail
exec bash "$(dirname "$0")/apt-install.sh" jackd2 libjack-jackd2-dev portaudio19-dev
