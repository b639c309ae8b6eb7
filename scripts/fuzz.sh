#!/bin/sh
# Builds the libFuzzer targets (clang, in build-fuzz/) and runs each from its seed corpus for a
# bounded time: scripts/fuzz.sh SECONDS [TARGET...] (targets: the folders of fuzz/). New inputs
# go to a scratch corpus under build-fuzz/, never into the repository; a crash, a leak or a
# failed property stops the script with the fuzzer's report and the input under
# build-fuzz/artifacts/. FUZZ_FLAGS adds libFuzzer flags (for example -jobs=2 -workers=2).
set -e
seconds=${1:?usage: scripts/fuzz.sh SECONDS [TARGET...]}
shift
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
targets=${*:-"declparse url mime buffer http"}

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DNETWIRE_FUZZ=ON -DNETWIRE_TESTS=OFF \
  -DNETWIRE_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

mkdir -p "$build/artifacts"
for target in $targets; do
  dir="$root/fuzz/$target"
  work="$build/corpus/$target"
  mkdir -p "$work"
  # A fixed seed makes a CI run repeatable: the same inputs in the same order each time (what
  # differs is how far it gets in the time given). FUZZ_FLAGS=-seed=0 picks a new one.
  set -- -seed=1 -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$target-"
  [ -f "$dir/$target.dict" ] && set -- "$@" -dict="$dir/$target.dict"
  [ -f "$dir/options" ] && set -- "$@" $(cat "$dir/options")
  echo "fuzz: $target for ${seconds}s"
  log="$build/$target.log"
  # shellcheck disable=SC2086
  if ! "$build/fuzz/${target}_fuzzer" "$@" $FUZZ_FLAGS "$work" "$dir/corpus" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzz: $target FAILED (log $log)"
    exit 1
  fi
  grep -E '^#[0-9]+.*(DONE|pulse)' "$log" | tail -n 1
  grep -E 'stat::number_of_executed_units' "$log" || true
done
