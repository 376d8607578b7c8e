#!/usr/bin/env bash
# Installs the Debian packages EchoTaps needs to build, test and run: what
# running needs (tools/install-run-deps.sh) and the test tools. Idempotent.
set -euo pipefail
bash "$(dirname "$0")/install-run-deps.sh"
exec bash "$(dirname "$0")/apt-install.sh" googletest libgtest-dev libbenchmark-dev sox bc time tmux \
  clang clang-format shellcheck man-db groff-base lilv-utils liblilv-dev jalv
