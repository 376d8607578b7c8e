#!/usr/bin/env bash
# Runs a live test with a /dev/shm and System V IPC of its own, so that the
# JACK servers it starts share nothing with another test's. JACK keeps its
# sockets, its shared memory and a registry of at most eight servers for the
# whole machine in /dev/shm, and a server that dies without leaving (killed, or
# its test killed) keeps its place there until a server of the same name
# starts: unique names fill the registry, and every later server exits at
# start. In a mount namespace of its own each test has a registry of its own,
# and whatever its servers leave goes with it.
#   tests/tools/private_shm.sh --check    exit 0 when such a namespace can be had
#   tests/tools/private_shm.sh PROGRAM [ARGS...]
# Where none can be had (not root), PROGRAM runs as it is, and the live tests
# must then run one at a time.
set -euo pipefail
own=(unshare --mount --ipc --propagation private)
mount_shm=(mount -t tmpfs -o mode=1777 echotaps-shm /dev/shm)
can_own() { "${own[@]}" "${mount_shm[@]}" 2>/dev/null; }

if [[ ${1:-} == --check ]]; then
  can_own
  exit
fi
if [[ ${ECHOTAPS_OWN_SHM:-} == "$$" ]]; then
  "${mount_shm[@]}"
  unset ECHOTAPS_OWN_SHM
  exec "$@"
fi
if can_own; then
  # unshare execs in place: the same pid tells the script that it is inside.
  ECHOTAPS_OWN_SHM=$$ exec "${own[@]}" "$0" "$@"
fi
exec "$@"
