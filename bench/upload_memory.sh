#!/usr/bin/env bash
# Peak memory of the service while refusing oversized uploads: N clients at once each send a
# chunked body of SIZE bytes to /filter/query, far past the request-body cap, and the script
# prints the service's resident memory before, its peak during the uploads (VmHWM, reset just
# before they start) and the answers' status codes.
#
# usage: bench/upload_memory.sh [build-dir] [clients] [bytes]   (defaults: build, 20, 200000000)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
clients=${2:-20}
bytes=${3:-200000000}
filter="$build/filter/filter"
[ -x "$filter" ] || { echo "build it first: $filter (cmake --build $build --target filter)"; exit 1; }

work=$(mktemp -d)
filterPid=
cleanup() {
  [ -n "$filterPid" ] && kill "$filterPid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/home/config" "$work/home/data"
cat > "$work/home/config/filter.json" <<CONF
{"Server": {"ContextPath": "/", "Connectors": [{"Type": "http", "BindHost": "127.0.0.1", "Port": $port}]},
 "DataDir": "data"}
CONF
echo '{"Tables": [{"Name": "T", "Filename": "t.csv", "ColumnDefinitions": "A Text"}], "NumberColumns": []}' \
  > "$work/home/config/schema.json"
printf 'A\nx\n' > "$work/home/data/t.csv"

(cd "$work/home" && VARNOK_HOME="$work/home" exec "$filter" > "$work/filter.log" 2>&1) &
filterPid=$!
for _ in $(seq 1 100); do
  grep -q "Successfully loaded" "$work/filter.log" && curl -s -o /dev/null "http://127.0.0.1:$port/filter" && break
  kill -0 "$filterPid" 2>/dev/null || { echo "the filter ended:"; cat "$work/filter.log"; exit 1; }
  sleep 0.1
done

kib() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$filterPid/status"; }
mib() { awk -v v="$1" 'BEGIN {printf "%.1f MiB", v / 1024}'; }
before=$(kib VmRSS)
echo 5 > "/proc/$filterPid/clear_refs"  # VmHWM starts again from the current size

uploads=()
for i in $(seq 1 "$clients"); do
  # curl sends standard input chunked; the service refuses it once the cap is crossed.
  head -c "$bytes" /dev/zero |
    curl -s -o /dev/null -w '%{http_code}\n' -T - -X POST "http://127.0.0.1:$port/filter/query" \
      > "$work/code.$i" 2>/dev/null &
  uploads+=("$!")
done
for p in "${uploads[@]}"; do wait "$p" || true; done

peak=$(kib VmHWM)
after=$(kib VmRSS)
echo "clients $clients, chunked body of $bytes bytes each"
echo "RSS before  $(mib "$before")"
echo "peak RSS    $(mib "$peak")  (growth $(mib $((peak - before))), $(mib $(((peak - before) / clients))) per client)"
echo "RSS after   $(mib "$after")"
echo "answers     $(cat "$work"/code.* | sort | uniq -c | awk '{printf "%s x %s  ", $1, $2}')"
