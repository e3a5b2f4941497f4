#!/usr/bin/env bash
# Installs what is missing, builds, and starts the filter on a copy of the bundled example home
# (http://localhost:8080/filter), kept in build/example-home so that what the filter's Get
# programs write never changes the checkout; the copy is made afresh whenever a file of
# examples/home is newer than it. When nothing answers at the InfluxDB address (VARNOK_INFLUX_URL,
# default http://localhost:8086), a local influxd seeded with example series runs beside the filter,
# its data in build/example-influxd, and stops with it (scripts/example-influxd.sh). Extra
# arguments go to the filter.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
BUILD_TARGET=filter "$root/scripts/build.sh" "$root/build"
home="$root/build/example-home"
if [ ! -f "$home/.copied" ] || [ -n "$(find "$root/examples/home" -newer "$home/.copied" -print -quit)" ]; then
  rm -rf "$home"
  cp -a "$root/examples/home" "$home"
  touch "$home/.copied"
fi
export VARNOK_HOME="$home"
filter="$root/build/filter/filter"
# DataDir in the example configuration is relative to the home.
cd "$VARNOK_HOME"
for arg in "$@"; do
  [ "$arg" = -version ] && exec "$filter" "$@"
done

. "$root/scripts/example-influxd.sh"
trap example_influxd_stop EXIT
example_influxd_up "${VARNOK_INFLUX_URL:-http://localhost:8086}" "$root/build/example-influxd"

# In the background, so that this shell can act on INT and TERM at once (it runs no trap while a
# foreground command lasts): either signal stops the filter, and the EXIT trap then stops influxd.
# Ctrl-C reaches the filter this way too, since a background command ignores SIGINT itself.
# Should this shell be killed outright (SIGKILL, no trap runs), the filter gets TERM all the same.
setpriv --pdeathsig TERM "$filter" "$@" &
filter_pid=$!
trap 'kill -TERM "$filter_pid" 2>/dev/null || true' INT TERM
while :; do
  status=0
  wait "$filter_pid" || status=$?
  kill -0 "$filter_pid" 2>/dev/null || break
done
exit "$status"
