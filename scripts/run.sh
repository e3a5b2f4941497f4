#!/usr/bin/env bash
# Installs what is missing, builds, and starts the filter on the bundled example home
# (http://localhost:8080/filter). Extra arguments go to the filter.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
BUILD_TARGET=filter "$root/scripts/build.sh" "$root/build"
export VARNOK_HOME="$root/examples/home"
# DataDir in the example configuration is relative to the home.
cd "$VARNOK_HOME"
exec "$root/build/filter/filter" "$@"
