#!/usr/bin/env bash
# HTTP benchmark of the filter against nginx on the same machine, same wrk settings
# (2 threads, 50 keep-alive connections, 10 s): GET /filter and POST /filter/query "select 1"
# against nginx serving an empty static file; then the throughput of a 1,000,000-row
# "select *" answer read with curl.
#
# usage: bench/http_bench.sh [build-dir]   (installs wrk and nginx from Debian when missing)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
filter="$build/filter/filter"
[ -x "$filter" ] || { echo "build the filter first ($filter)"; exit 1; }
for p in wrk nginx; do
  if ! command -v "$p" >/dev/null && [ ! -x "/usr/sbin/$p" ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$p" >/dev/null
  fi
done

work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

# nginx: one worker per core, an empty file, no access log.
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
/usr/sbin/nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
pids+=($!)

# The filter: one plain listener and a 1,000,000-row table.
mkdir -p "$work/home/config" "$work/home/data"
python3 "$root/bench/gen_csv.py" "$work/home/data/big.csv" 1000000
cat > "$work/home/config/filter.json" <<CONF
{"Server": {"ContextPath": "/", "Connectors": [{"Type": "http", "BindHost": "127.0.0.1", "Port": 18080}]},
 "DataDir": "data"}
CONF
cat > "$work/home/config/schema.json" <<CONF
{"Tables": [{"Name": "Big", "Filename": "big.csv",
  "ColumnDefinitions": "ServerID Integer, MemberID Integer, SiteID Text, ServerName Text, LicenseType Text, Location Text, TaskCount Integer, SuccessRate Real"}],
 "NumberColumns": ["id", "count", "rate"]}
CONF
(cd "$work/home" && VARNOK_HOME="$work/home" exec "$filter" > "$work/filter.log" 2>&1) &
pids+=($!)
echo "waiting for the table to load..."
for _ in $(seq 1 300); do
  grep -q "Successfully loaded 1000000 records" "$work/filter.log" 2>/dev/null && break
  sleep 1
done
if ! grep -q "Successfully loaded 1000000 records" "$work/filter.log"; then
  echo "the filter did not load its table:"; tail -5 "$work/filter.log"; exit 1
fi

cat > "$work/query.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"targets": [{"target": "select 1"}]}'
wrk.headers["Content-Type"] = "application/json"
LUA

rate() { wrk -t2 -c50 -d10s "$@" | awk '/Requests\/sec/ {print $2}'; }
nginx_rate=$(rate http://127.0.0.1:18081/empty)
get_rate=$(rate http://127.0.0.1:18080/filter)
post_rate=$(rate -s "$work/query.lua" http://127.0.0.1:18080/filter/query)
echo "nginx empty file:        $nginx_rate req/s"
echo "filter GET /filter:      $get_rate req/s   ratio $(python3 -c "print(f'{$get_rate/$nginx_rate:.2f}')") (goal >= 0.50)"
echo "filter POST select 1:    $post_rate req/s   ratio $(python3 -c "print(f'{$post_rate/$nginx_rate:.2f}')") (goal >= 0.33)"

for i in 1 2 3; do
  curl -s -o /dev/null -w '%{size_download} %{time_total}\n' -X POST http://127.0.0.1:18080/filter/query \
    -d '{"targets": [{"target": "select * from Big"}]}'
done | sort -k2 -n | sed -n 2p | awk '{printf "select * of 1,000,000 rows: %.1f MB in %.2f s = %.1f MB/s (median of 3)\n", $1/1e6, $2, $1/1e6/$2}'
