#!/usr/bin/env bash
# Builds the fuzz harnesses with clang, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer
# in build-fuzz, then runs each for the given time, two at a time, at the lowest priority:
#   scripts/fuzz.sh [seconds] [harness...]      (default: 300 seconds, every harness)
# Each run starts from the harness's seed corpus and crashes; inputs it finds go to a scratch
# directory (FUZZ_WORK, default a new temporary directory), never into the tree. A crash is
# written to fuzz/crashes/<harness>/ and fails the script. The last line of each run's log
# (executions, coverage) is printed at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-300}
shift || true
all=(function rewrite csvfile request duration rfc3339 mux answer)
harnesses=("$@")
if [ ${#harnesses[@]} -eq 0 ]; then harnesses=("${all[@]}"); fi

"$root/scripts/setup.sh" fuzz
dir="$root/build-fuzz"
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
  -DFILTER_FUZZ=ON -DFILTER_TESTS=OFF -DFILTER_BENCH=OFF >/dev/null
targets=()
for h in "${harnesses[@]}"; do targets+=(--target "${h}_fuzz"); done
nice -n 19 cmake --build "$dir" -j2 "${targets[@]}"

work=${FUZZ_WORK:-$(mktemp -d "${TMPDIR:-/tmp}/filter-fuzz.XXXXXX")}
echo "scratch corpus and logs: $work"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

run() {
  local h=$1
  mkdir -p "$work/$h" "$root/fuzz/crashes/$h"
  local seeds=("$root/fuzz/corpus/$h")
  if [ -n "$(ls -A "$root/fuzz/crashes/$h")" ]; then seeds+=("$root/fuzz/crashes/$h"); fi
  # The first directory takes the new inputs; the tree's directories are only read.
  nice -n 19 "$dir/fuzz/${h}_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$root/fuzz/crashes/$h/" "$work/$h" "${seeds[@]}" >"$work/$h.log" 2>&1
}

status=0
pending=("${harnesses[@]}")
while [ ${#pending[@]} -gt 0 ]; do
  pids=()
  names=()
  for h in "${pending[@]:0:2}"; do
    echo "fuzzing $h for ${seconds}s"
    run "$h" &
    pids+=($!)
    names+=("$h")
  done
  pending=("${pending[@]:2}")
  for i in "${!pids[@]}"; do
    if ! wait "${pids[$i]}"; then
      echo "${names[$i]}: FAILED, see $work/${names[$i]}.log and fuzz/crashes/${names[$i]}/"
      status=1
    fi
  done
done

for h in "${harnesses[@]}"; do
  echo "$h: $(grep -E '^#[0-9]+' "$work/$h.log" | tail -1)"
  grep -E '^stat::number_of_executed_units' "$work/$h.log" | sed "s/^/$h: /" || true
done
exit $status
