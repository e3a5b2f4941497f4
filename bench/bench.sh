#!/usr/bin/env bash
# The service against plain programs doing the same work on the same generated 1,000,000-row
# table (bench/gen_csv.py), every figure a median of paired repetitions, printed as one table of
# ratios so that the next change can be compared with this one:
#   - CSV load at start-up (the service's own "Successfully loaded ... in" time and its peak
#     memory) against plain_sqlite's autocommit load;
#   - "select *" answered over HTTP to curl writing to /dev/null, against plain_sqlite writing the
#     same bytes to /dev/null; with the service's CPU time and resident-memory growth per answer;
#   - GET /filter and POST /filter/query "select 1" against nginx serving an empty file
#     (wrk -t2 -c50); skipped when wrk or nginx is missing (`scripts/setup.sh bench` installs them).
#
# usage: bench/bench.sh [build-dir] [repetitions]
#   env: BENCH_ROWS (1000000), BENCH_WRK_SECONDS (5)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
reps=${2:-5}
rows=${BENCH_ROWS:-1000000}
wrkSeconds=${BENCH_WRK_SECONDS:-5}
filter="$build/filter/filter"
plain="$build/bench/plain_sqlite"
for b in "$filter" "$plain"; do
  [ -x "$b" ] || { echo "build it first: $b (cmake --build $build --target filter plain_sqlite)"; exit 1; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

median() { sort -g | awk '{v[NR]=$1} END {if (NR==0) print "nan"; else if (NR%2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }
calc() { python3 -c "print(f'{$1:$2}')"; }

mkdir -p "$work/home/config" "$work/home/data"
csv="$work/home/data/big.csv"
python3 "$root/bench/gen_csv.py" "$csv" "$rows"
cat > "$work/home/config/filter.json" <<CONF
{"Server": {"ContextPath": "/", "Connectors": [{"Type": "http", "BindHost": "127.0.0.1", "Port": 18080}]},
 "DataDir": "data"}
CONF
cat > "$work/home/config/schema.json" <<CONF
{"Tables": [{"Name": "B", "Filename": "big.csv",
  "ColumnDefinitions": "ServerID Integer, MemberID Integer, SiteID Text, ServerName Text, LicenseType Text, Location Text, TaskCount Integer, SuccessRate Real"}],
 "NumberColumns": ["id", "count", "rate"]}
CONF

# Starts the filter and waits for its table; sets filterPid.
startFilter() {
  : > "$work/filter.log"
  (cd "$work/home" && VARNOK_HOME="$work/home" exec "$filter" > "$work/filter.log" 2>&1) &
  filterPid=$!
  pids+=("$filterPid")
  for _ in $(seq 1 600); do
    grep -q "Successfully loaded $rows records" "$work/filter.log" && return 0
    kill -0 "$filterPid" 2>/dev/null || break
    sleep 0.2
  done
  echo "the filter did not load its table:"; tail -5 "$work/filter.log"; exit 1
}
stopFilter() { kill "$filterPid"; wait "$filterPid" 2>/dev/null || true; }
# A Go-style duration ("3.02s", "950ms", "1m2.5s") in seconds.
seconds() {
  python3 -c "
import re, sys
units = {'h': 3600, 'm': 60, 's': 1, 'ms': 1e-3, 'us': 1e-6, 'µs': 1e-6, 'ns': 1e-9}
print(sum(float(v) * units[u] for v, u in re.findall(r'([0-9.]+)(h|ms|us|µs|ns|m|s)', sys.argv[1])))" "$1"
}
status() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$filterPid/status"; }  # KiB
cpuTicks() { awk '{print $14 + $15}' "/proc/$filterPid/stat"; }

# ---- CSV load ----
echo "CSV load, $reps pairs..."
: > "$work/load"
for i in $(seq 1 "$reps"); do
  startFilter
  took=$(sed -n "s/.*Successfully loaded $rows records from file .* in \(.*\)\.$/\1/p" "$work/filter.log")
  svcLoad=$(seconds "$took")
  svcPeak=$(status VmHWM)
  stopFilter
  read -r _ cRows cLoad cPeak < <("$plain" load "$csv")
  [ "$cRows" = "$rows" ] || { echo "plain_sqlite loaded $cRows rows"; exit 1; }
  echo "$svcLoad $cLoad $svcPeak $cPeak" >> "$work/load"
done

# ---- select * over HTTP ----
startFilter
query='{"targets": [{"target": "select * from B"}]}'
ask() { curl -s -o "$1" -w '%{time_total}' -X POST http://127.0.0.1:18080/filter/query -d "$query"; }
coproc PLAIN { exec "$plain" select "$csv"; }
pids+=("$PLAIN_PID")
# Answers "select *" into file $1; prints the bytes and seconds.
tell() { echo "$1" >&"${PLAIN[1]}"; read -r _ bytes secs <&"${PLAIN[0]}"; echo "$bytes $secs"; }
# The same rows first: the answer as the service writes it, and the plain program's.
ask "$work/svc.out" > /dev/null
tell "$work/plain.out" > /dev/null
python3 "$root/bench/same_answer.py" "$work/svc.out" "$work/plain.out" || { echo "the answers differ"; exit 1; }
answerBytes=$(stat -c %s "$work/svc.out")
rm -f "$work/svc.out" "$work/plain.out"
echo "select *, $reps pairs..."
: > "$work/select"
hz=$(getconf CLK_TCK)
for i in $(seq 1 "$reps"); do
  rssBefore=$(status VmRSS)
  echo 5 > "/proc/$filterPid/clear_refs"  # VmHWM from here on
  ticks=$(cpuTicks)
  svc=$(ask /dev/null)
  cpu=$(calc "($(cpuTicks) - $ticks) / $hz" .3f)
  growth=$(( $(status VmHWM) - rssBefore ))
  read -r _ cSecs < <(tell /dev/null)
  echo "$svc $cSecs $cpu $growth" >> "$work/select"
done
exec {PLAIN[1]}>&-

# ---- small requests ----
wrkRows=""
nginx=$(command -v nginx || { [ -x /usr/sbin/nginx ] && echo /usr/sbin/nginx; } || true)
if command -v wrk > /dev/null && [ -n "$nginx" ]; then
  mkdir -p "$work/nginx/www" "$work/nginx/tmp"
  : > "$work/nginx/www/empty"
  cat > "$work/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/tmp;
  proxy_temp_path $work/nginx/tmp;
  fastcgi_temp_path $work/nginx/tmp;
  uwsgi_temp_path $work/nginx/tmp;
  scgi_temp_path $work/nginx/tmp;
  server { listen 127.0.0.1:18081; root $work/nginx/www; }
}
CONF
  "$nginx" -c "$work/nginx/nginx.conf" -p "$work/nginx" &
  pids+=($!)
  for _ in $(seq 1 100); do (exec 3<> /dev/tcp/127.0.0.1/18081) 2> /dev/null && break; sleep 0.1; done
  cat > "$work/query.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"targets": [{"target": "select 1"}]}'
wrk.headers["Content-Type"] = "application/json"
LUA
  rate() { wrk -t2 -c50 -d"${wrkSeconds}s" "$@" | awk '/Requests\/sec/ {print $2}'; }
  echo "small requests, $reps rounds of ${wrkSeconds} s each..."
  : > "$work/wrk"
  for i in $(seq 1 "$reps"); do
    n=$(rate http://127.0.0.1:18081/empty)
    g=$(rate http://127.0.0.1:18080/filter)
    p=$(rate -s "$work/query.lua" http://127.0.0.1:18080/filter/query)
    echo "$g $p $n" >> "$work/wrk"
  done
  col() { awk -v c="$1" '{print $c}' "$work/wrk" | median; }
  ratio() { awk -v a="$1" -v b="$2" '{print $a / $b}' "$work/wrk" | median; }
  nginxRate=$(col 3)
  wrkRows=$(printf '| GET /filter, wrk -t2 -c50 | %.0f req/s | %.0f req/s (nginx, empty file) | %.2fx | >= 0.85x |\n| POST /filter/query `select 1` | %.0f req/s | %.0f req/s (nginx) | %.2fx | >= 0.6x |' \
    "$(col 1)" "$nginxRate" "$(ratio 1 3)" "$(col 2)" "$nginxRate" "$(ratio 2 3)")
else
  wrkRows="| GET /filter, POST \`select 1\` | skipped: wrk or nginx missing | | | |"
fi

# ---- the table ----
m() { awk -v c="$2" '{print $c}' "$work/$1" | median; }
r() { awk -v a="$2" -v b="$3" '{print $a / $b}' "$work/$1" | median; }
svcSel=$(m select 1)
cSel=$(m select 2)
mb=$(calc "$answerBytes / 1e6" .0f)
echo
echo "$rows rows, $(calc "$(stat -c %s "$csv") / 1e6" .0f) MB of CSV, answer $mb MB; medians of $reps pairs"
echo
echo "| work | service | plain | ratio | goal |"
echo "|---|---|---|---|---|"
printf '| `select *` over HTTP to curl (to /dev/null) | %.3f s, %.0f MB/s | %.3f s, %.0f MB/s (plain_sqlite to /dev/null) | %.2fx | <= 1.1x |\n' \
  "$svcSel" "$(calc "$answerBytes / 1e6 / $svcSel" .1f)" "$cSel" "$(calc "$answerBytes / 1e6 / $cSel" .1f)" "$(r select 1 2)"
printf '| service CPU for that answer | %.3f s | %.3f s | %.2fx | |\n' "$(m select 3)" "$cSel" "$(r select 3 2)"
printf '| service RSS growth during the answer | %.1f MiB | | | < 16 MiB |\n' "$(calc "$(m select 4) / 1024" .3f)"
printf '| CSV load, autocommit per row | %.3f s | %.3f s | %.2fx | <= 1.0x |\n' "$(m load 1)" "$(m load 2)" "$(r load 1 2)"
printf '| peak memory of the load | %.0f MiB | %.0f MiB | %.2fx | <= 1.1x |\n' \
  "$(calc "$(m load 3) / 1024" .3f)" "$(calc "$(m load 4) / 1024" .3f)" "$(r load 3 4)"
echo "$wrkRows"

# ---- slow parties (bench/stall_bench.cpp; BENCH_STALL=0 skips it) ----
if [ "${BENCH_STALL:-1}" != 0 ] && [ -x "$build/bench/stall_bench" ]; then
  echo
  echo "Another client's select 1 while one client reads 100 MB at 100 KB/s, while a report waits 5 s for InfluxDB,"
  echo "and while 1,000 clients trickle their request heads a byte a second:"
  "$build/bench/stall_bench" 20 100 | grep '^select 1'
fi
