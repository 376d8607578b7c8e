#!/usr/bin/env bash
# Formats by .clang-format only the C++ lines changed since BASE (default: where
# this branch left main), in the working tree; every other line stays as it is.
# The tree is never reformatted as a whole.
#   tools/format-changed.sh [BASE]            reformat the changed lines
#   tools/format-changed.sh --check [BASE]    show what would change; status 1 if anything would
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
if [ "${1:-}" = "--check" ]; then
  check=1
  shift
fi
base=${1:-$(git merge-base HEAD main)}
command -v git-clang-format >/dev/null || bash tools/apt-install.sh clang-format

if [ "$check" -eq 1 ]; then
  out=$(git clang-format --diff "$base" -- '*.cpp' '*.h')
  case "$out" in
    "" | "no modified files to format" | "clang-format did not modify any files") exit 0 ;;
  esac
  printf '%s\n' "$out"
  exit 1
fi
git clang-format "$base" -- '*.cpp' '*.h'
