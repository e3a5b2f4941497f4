#!/usr/bin/env bash
# The example InfluxDB behind scripts/run.sh: a private influxd (Debian's package) with its data in
# a directory of its own, and the example series of database "revuziduz", made to match the CSV
# tables of examples/home/data and dated relative to today, so that the partner reports' time
# windows always find them.
#
#   scripts/example-influxd.sh seed URL [DATA_DIR]   seeds the server at URL (http://host:port)
#
# Sourced (as run.sh does), it defines the functions below and runs nothing.

example_influxd_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
example_influxd_pid=""

# ---- the server ----

# example_influxd_up URL DIR: when nothing answers at URL, starts a local influxd on URL's port
# with its data in DIR (emptied first) and seeds it. Prints one line saying which server the
# filter will use.
example_influxd_up() {
  local url=${1%/} dir=$2 code
  code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$url/ping" || true)
  if [ "$code" = 204 ]; then
    echo "InfluxDB: using the server that answers at $url (nothing seeded)"
    return 0
  fi
  if [ "$code" != 000 ]; then
    echo "InfluxDB: something that is not InfluxDB answers at $url (HTTP $code); the reports will fail"
    return 0
  fi
  local hostport=${url#http://} host port
  case $hostport in
    *]) host=$hostport port=80 ;;  # [::1] without a port
    *:*) host=${hostport%:*} port=${hostport##*:} ;;
    *) host=$hostport port=80 ;;
  esac
  case $host in
    localhost) host=127.0.0.1 ;;
    127.*|'[::1]') ;;
    *)
      echo "InfluxDB: nothing answers at $url, and a local server can only stand in for a loopback address; the reports will fail"
      return 0 ;;
  esac
  example_influxd_start "$dir" "$host" "$port"
  example_influxd_seed "$url"
  echo "InfluxDB: started a local influxd at $url with the example series (data in $dir; it stops with the filter)"
}

# example_influxd_start DIR HOST PORT: starts influxd listening on HOST:PORT (its RPC service on a
# port the system picks), with everything it keeps in DIR, and waits until it answers /ping.
example_influxd_start() {
  local dir=$1 host=$2 port=$3
  rm -rf "$dir"
  mkdir -p "$dir"
  # Only what differs from the built-in defaults: private places, no usage reporting, quiet logs.
  cat >"$dir/influxd.conf" <<EOF
reporting-disabled = true
bind-address = "127.0.0.1:0"
[meta]
  dir = "$dir/meta"
  logging-enabled = false
[data]
  dir = "$dir/data"
  wal-dir = "$dir/wal"
  query-log-enabled = false
[monitor]
  store-enabled = false
[http]
  bind-address = "$host:$port"
  log-enabled = false
[continuous_queries]
  enabled = false
[logging]
  level = "warn"
  suppress-logo = true
EOF
  # TERM when the starting shell ends without stopping it (killed outright, no trap run).
  setpriv --pdeathsig TERM influxd -config "$dir/influxd.conf" >>"$dir/influxd.log" 2>&1 </dev/null &
  example_influxd_pid=$!
  local i
  for ((i = 0; i < 150; i++)); do
    if [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "http://$host:$port/ping")" = 204 ]; then
      return 0
    fi
    kill -0 "$example_influxd_pid" 2>/dev/null || break
    sleep 0.2
  done
  echo "influxd did not come up on $host:$port; its log ($dir/influxd.log):" >&2
  tail -n 20 "$dir/influxd.log" >&2
  example_influxd_stop
  return 1
}

# Stops the influxd that example_influxd_start started, if it still runs: TERM, KILL after ten
# seconds.
example_influxd_stop() {
  [ -n "$example_influxd_pid" ] || return 0
  local pid=$example_influxd_pid i
  example_influxd_pid=""
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 100; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# ---- the series ----

# siteRates (retention policy "yearly"), read by the overview and the sites report for the whole
# UTC day before yesterday. One line a site: finished/total of its VmVerificationTask and its
# DataProtectionPolicyTask points at 04:00, 12:00 and 20:00 UTC of that day. Yesterday gets
# points at the same times with every task finished, so that a report reading the wrong day shows
# 100. LK-102-02, LK-106-01 and LK-107-01 have no points (their percentages are 0); LK-103-01's
# totals sum to 0 (its backup percentage is 0 too).
example_site_rates=(
  # site      VmVerificationTask   DataProtectionPolicyTask
  "LK-101-01  9/10  10/10  8/10     20/20  19/20  18/20"
  "LK-101-02  5/5   5/5    4/5      6/8    7/8    8/8"
  "LK-101-03  12/16 14/16  16/16    30/32  32/32  31/32"
  "LK-102-01  2/4   3/4    4/4      9/10   9/10   10/10"
  "LK-103-01  1/2   2/2    2/2      0/0    0/0    0/0"
  "LK-104-01  18/20 17/20  20/20    40/50  45/50  50/50"
  "LK-104-02  6/6   6/6    5/6      12/12  11/12  12/12"
  "LK-105-01  3/4   4/4    4/4      8/10   7/10   9/10"
  "LK-105-02  0/2   1/2    1/2      4/4    4/4    3/4"
  "LK-105-03  7/8   8/8    6/8      15/16  16/16  16/16"
  "LK-105-04  2/2   2/2    2/2      5/6    6/6    4/6"
)

# partnerOverviewCounts (retention policy "forever"), whose highest and lowest ServerCount over
# the last N days the overview compares with today's. One line a member: its count in each of
# the last five weeks, oldest first, as a difference from its count today (its servers in
# ServerAttributes2.csv); one point a day at the time of seeding. Members 103, 106 and 107 have no
# points (106 has servers: its loss and gain then both equal its count).
example_count_swings=(
  # member  five weeks ago ... this week
  "101      -3 -2 -2 -1 0"
  "102      +2 +2 +1 +1 0"
  "104      -1  0 +1  0 0"
  "105       0 -2 -1 +1 0"
)

# serverAttributes (default retention policy), the servers as recorded on the first day of the
# current month, which the churn report compares with ServerAttributes2.csv: every server of the
# file, but for those gained since, with one that has moved to another member since, and with
# servers lost since.
example_gained_servers=" 5009 5012 "
example_moved_server="5010 105"    # server, its member on the first of the month
example_lost_servers=(
  # member server LicenseType Location
  "101     5040   Server      US"
  "105     5041   Server      EU"
  "105     5042   VM          EU"
)

# example_csv_columns FILE NAME...: the named columns of every data row of a CSV file, blank-separated
# (the example's values hold neither commas nor blanks).
example_csv_columns() {
  local file=$1
  shift
  awk -F, -v names="$*" '
    NR == 1 { sub(/\r$/, ""); for (i = 1; i <= NF; i++) at[$i] = i; n = split(names, want, " "); next }
    { sub(/\r$/, ""); line = $at[want[1]]; for (i = 2; i <= n; i++) line = line " " $at[want[i]]; print line }
  ' "$file"
}

example_site_rates_lines() {
  local today=$1 row site task day hour rate f t i
  local -a cells
  local tasks=(VmVerificationTask DataProtectionPolicyTask)
  for row in "${example_site_rates[@]}"; do
    read -r -a cells <<<"$row"
    site=${cells[0]}
    for task in 0 1; do
      for i in 0 1 2; do
        rate=${cells[1 + task * 3 + i]} f=${rate%/*} t=${rate#*/}
        hour=$((4 + 8 * i))
        day=$((today - 2 * 86400))
        echo "siteRates,id=$site,taskType=${tasks[task]} finished=${f}i,total=${t}i $((day + hour * 3600))000000000"
        day=$((today - 86400))
        echo "siteRates,id=$site,taskType=${tasks[task]} finished=${t}i,total=${t}i $((day + hour * 3600))000000000"
      done
    done
  done
}

example_partner_counts_lines() {
  local now=$1 data=$2 row member count d week
  local -a swings
  local -A servers=()
  while read -r member _; do servers[$member]=$((${servers[$member]:-0} + 1)); done \
    < <(example_csv_columns "$data/ServerAttributes2.csv" MemberID)
  for row in "${example_count_swings[@]}"; do
    read -r -a swings <<<"$row"
    member=${swings[0]}
    for ((d = 34; d >= 0; d--)); do
      week=$((5 - d / 7))
      count=$((${servers[$member]:-0} + ${swings[week]}))
      echo "partnerOverviewCounts,MemberID=$member ServerCount=$((count < 0 ? 0 : count))i $((now - d * 86400))000000000"
    done
  done
}

example_server_attributes_lines() {
  local first=$1 data=$2 member server type location n=0
  local -A code=([Server]=1 [VM]=2 [Workstation]=3)
  local moved=${example_moved_server% *} movedFrom=${example_moved_server#* }
  {
    example_csv_columns "$data/ServerAttributes2.csv" MemberID ServerID LicenseType Location
    printf '%s\n' "${example_lost_servers[@]}"
  } | while read -r member server type location; do
    case $example_gained_servers in *" $server "*) continue ;; esac
    [ "$server" = "$moved" ] && member=$movedFrom
    # Points of one series at one time replace each other: a minute apart.
    n=$((n + 1))
    echo "serverAttributes,LicenseType=$type,Location=$location MemberID=${member}i,ServerID=${server}i,iLicenseType=${code[$type]}i $((first + n * 60))000000000"
  done
}

# example_influxd_seed URL [DATA_DIR]: creates database "revuziduz" with the retention policies
# "yearly" (365 days) and "forever" (no end), autogen staying the default, and writes the series
# above. DATA_DIR holds the example's CSV tables (default examples/home/data).
example_influxd_seed() {
  local url=${1%/} data=${2:-$example_influxd_root/examples/home/data}
  local now today first
  now=$(date +%s)
  today=$((now / 86400 * 86400))                      # midnight UTC
  first=$(date -u -d "$(date +%Y-%m)-01" +%s)         # this month (local), its first day at midnight UTC
  example_influx_statement "$url" "CREATE DATABASE revuziduz" &&
    example_influx_statement "$url" "CREATE RETENTION POLICY yearly ON revuziduz DURATION 365d REPLICATION 1" &&
    example_influx_statement "$url" "CREATE RETENTION POLICY forever ON revuziduz DURATION INF REPLICATION 1" &&
    example_site_rates_lines "$today" | example_influx_write "$url" yearly &&
    example_partner_counts_lines "$now" "$data" | example_influx_write "$url" forever &&
    example_server_attributes_lines "$first" "$data" | example_influx_write "$url" ""
}

# One InfluxQL statement; fails on an error in the answer.
example_influx_statement() {
  local answer
  answer=$(curl -sS --max-time 30 -XPOST "$1/query" --data-urlencode "q=$2") || return 1
  case $answer in
    *'"error"'*) echo "InfluxDB refused \"$2\": $answer" >&2; return 1 ;;
  esac
}

# Line protocol from standard input into retention policy $2 (the default policy when empty).
example_influx_write() {
  local target="$1/write?db=revuziduz${2:+&rp=$2}" answer
  answer=$(curl -sS --max-time 30 -w '\n%{http_code}' --data-binary @- "$target") || return 1
  if [ "${answer##*$'\n'}" != 204 ]; then
    echo "InfluxDB refused the points for $target: $answer" >&2
    return 1
  fi
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  case ${1:-} in
    seed) shift; example_influxd_seed "$@" ;;
    *) echo "usage: $0 seed URL [DATA_DIR]" >&2; exit 2 ;;
  esac
fi
