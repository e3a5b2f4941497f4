#!/usr/bin/env bash
# Configures and builds into a build directory: scripts/build.sh [dir] [extra cmake args...]
# BUILD_TARGET=name builds one target only.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-"$root/build"}
shift || true
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
if [ -n "${BUILD_TARGET:-}" ]; then
  cmake --build "$dir" -j"$jobs" --target "$BUILD_TARGET"
else
  cmake --build "$dir" -j"$jobs"
fi
