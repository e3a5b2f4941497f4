#!/usr/bin/env bash
# Builds the Debian package metrics-filter (the service, its systemd unit, its configuration in
# /etc/metrics-filter) with CPack from a Release build of its own in build-package:
#   scripts/package.sh [OUTPUT_DIR]      (default: the current directory)
# Prints the path of the .deb; install it with: apt install ./metrics-filter_*.deb
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "${1:-.}" && cd "${1:-.}" && pwd)
"$root/scripts/setup.sh"
dir="$root/build-package"
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DFILTER_SANITIZE=OFF -DFILTER_TESTS=OFF \
  -DFILTER_BENCH=OFF -DFILTER_FUZZ=OFF >/dev/null
cmake --build "$dir" -j"$jobs" --target filter
# CPack's staging and the package itself stay in the build directory; only the .deb is copied out.
(cd "$dir" && cpack -G DEB --config "$dir/CPackConfig.cmake" -B "$dir/cpack" >/dev/null)
debs=("$dir"/cpack/metrics-filter_*.deb)
deb=${debs[-1]}
cp -f "$deb" "$out/"
echo "$out/$(basename "$deb")"
