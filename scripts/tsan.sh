#!/usr/bin/env bash
# Builds everything with ThreadSanitizer in build-tsan and runs the tests, among them those that
# exercise concurrency: the table watchers against queries and reloads, Get, the reports, the
# HTTP(S) server and listeners, and the service started as a process. Any race or lock-order report
# fails the run. Kept out of the README's test command for its length on a 2-core machine:
#   scripts/tsan.sh [ctest args...]     (default: every test but the fuzz replays)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
dir="$root/build-tsan"
"$root/scripts/build.sh" "$dir" -DFILTER_TSAN=ON -DFILTER_SANITIZE=OFF -DFILTER_BENCH=OFF

# halt_on_error: the first report ends the process with exitcode, so a report inside a child
# service fails the test that started it too.
export TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1:history_size=4"
cd "$dir"
jobs=$(nproc 2>/dev/null || echo 2)
if [ $# -eq 0 ]; then set -- -LE fuzz; fi
ctest --output-on-failure -j"$jobs" "$@"
