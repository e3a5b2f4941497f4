#!/bin/sh
# Regenerates ../data/RefreshTimes.csv, a table of the latest refreshes: when each ran (UTC), who
# asked for it, and how many sites the agent inventory (the first argument) lists at that moment.
# The filter's Get command runs it in this directory for the resource config/refreshes.json; the
# second argument is what the caller passed to Get.
set -eu
inventory=$1
requester=${2:-dashboard}
table=../data/RefreshTimes.csv
sites=$(($(wc -l < "$inventory") - 1))
{
  echo "RefreshedAt,Requester,SiteCount"
  # The four most recent earlier refreshes, then this one.
  if [ -f "$table" ]; then tail -n +2 "$table" | tail -n 4; fi
  echo "$(date -u +%Y-%m-%dT%H:%M:%SZ),$requester,$sites"
} > "$table.new"
# One rename, so the filter never loads a half-written file.
mv "$table.new" "$table"
echo "refreshed $table: $sites sites"
