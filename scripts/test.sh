#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test in three builds: a normal build; a
# build with AddressSanitizer and UndefinedBehaviorSanitizer; and a ThreadSanitizer build, where
# every test but the fuzz replays runs again (the watchers against queries and reloads, Get, the
# reports, the server and the service as a process). Any sanitizer report fails the run.
#   TEST_BUILDS="normal sanitize" scripts/test.sh     runs only the builds named
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
jobs=$(nproc 2>/dev/null || echo 2)

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# halt_on_error: the first report ends the process with exitcode, so a report inside a child
# service fails the test that started it too.
export TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1:history_size=4"

status=0
for variant in ${TEST_BUILDS:-normal sanitize tsan}; do
  select=()
  case "$variant" in
    normal) dir="$root/build"; flags=(-DFILTER_SANITIZE=OFF -DFILTER_TSAN=OFF) ;;
    sanitize) dir="$root/build-sanitize"; flags=(-DFILTER_SANITIZE=ON -DFILTER_BENCH=OFF) ;;
    tsan) dir="$root/build-tsan"; flags=(-DFILTER_TSAN=ON -DFILTER_SANITIZE=OFF -DFILTER_BENCH=OFF); select=(-LE fuzz) ;;
    *) echo "unknown build: $variant (normal, sanitize, tsan)"; exit 2 ;;
  esac
  echo "=== $variant build ($dir)"
  start=$SECONDS
  "$root/scripts/build.sh" "$dir" "${flags[@]}"
  echo "=== $variant tests (built in $((SECONDS - start)) s)"
  start=$SECONDS
  if ! (cd "$dir" && ctest --output-on-failure -j"$jobs" "${select[@]}"); then
    status=1
  fi
  echo "=== $variant tests took $((SECONDS - start)) s"
done
exit $status
