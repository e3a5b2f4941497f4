#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test twice: a normal build, and a build
# with AddressSanitizer and UndefinedBehaviorSanitizer, where any sanitizer report fails the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
jobs=$(nproc 2>/dev/null || echo 2)

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

status=0
for variant in normal sanitize; do
  if [ "$variant" = normal ]; then
    dir="$root/build"; flags=(-DFILTER_SANITIZE=OFF)
  else
    dir="$root/build-sanitize"; flags=(-DFILTER_SANITIZE=ON -DFILTER_BENCH=OFF)
  fi
  echo "=== $variant build ($dir)"
  "$root/scripts/build.sh" "$dir" "${flags[@]}"
  echo "=== $variant tests"
  if ! (cd "$dir" && ctest --output-on-failure -j"$jobs"); then
    status=1
  fi
done
exit $status
