#!/bin/sh
# Installs what is missing, builds, and runs every test: scripts/test.sh [--sanitize]
# (the sanitizer build runs the suite under lua5.1 and LuaJIT only).
#
# Every suite runs, whatever the ones before it gave. Each prints one line when it ends; at the
# end come the output of each failing test (or the log of a failed build) and a summary with a
# line per suite. The exit status is 1 when any suite failed. Full logs stay in each build
# folder (configure.log, build.log, ctest.log).
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" || exit 1
jobs=$(nproc)
details=$(mktemp)
summary=$(mktemp)
trap 'rm -f "$details" "$summary"' EXIT
failed=0

# The output ctest --output-on-failure gives for the tests that did not pass, each under a
# heading; the lines of passing tests and ctest's own report are left out.
failing_output() {
  awk '
    /^[0-9]+% tests passed/ { exit }
    /^ *Start +[0-9]+: / { keep = 0; next }
    /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / {
      keep = ($0 !~ / Passed +[0-9.]+ sec$/)
      if (keep) {
        line = $0
        sub(/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: /, "", line)
        sub(/ +\.*\** */, " (", line)
        print "---- " line ")"
      }
      next
    }
    keep { print }
  ' "$1"
}

# run_suite NAME BUILD_DIR [CMAKE_OPTIONS...]
run_suite() {
  name=$1
  build=$2
  shift 2
  mkdir -p "$build"
  started=$(date +%s)
  if ! cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release "$@" >"$build/configure.log" 2>&1; then
    result="FAILED to configure"
    { echo "==== $name: configure failed ($build/configure.log, last lines)"
      tail -n 60 "$build/configure.log"; echo; } >>"$details"
  elif ! cmake --build "$build" -j "$jobs" >"$build/build.log" 2>&1; then
    result="FAILED to build"
    { echo "==== $name: build failed ($build/build.log, last lines)"
      grep -v '^\[ *[0-9]*%\] ' "$build/build.log" | tail -n 80; echo; } >>"$details"
  elif (cd "$build" && ctest --output-on-failure -j "$jobs" >ctest.log 2>&1); then
    result="passed   $(grep -o 'out of [0-9]*' "$build/ctest.log" | tail -n 1 | sed 's/out of //') tests"
  else
    counts=$(sed -n 's/^[0-9]*% tests passed, \([0-9]*\) tests* failed out of \([0-9]*\).*/\1 of \2 tests/p' \
             "$build/ctest.log" | tail -n 1)
    names=$(sed -n '/^The following tests FAILED:/,$p' "$build/ctest.log" |
            sed -n 's/^[[:space:]]*[0-9]* - \([^ ]*\).*/\1/p' | tr '\n' ' ')
    result="FAILED   ${counts:-ctest did not finish}: $names"
    { echo "==== $name: failing tests ($build/ctest.log)"
      failing_output "$build/ctest.log"; echo; } >>"$details"
  fi
  case $result in FAILED*) failed=1 ;; esac
  line=$(printf '%-16s %s  (%ss)' "$name" "$result" "$(($(date +%s) - started))")
  echo "$line"
  echo "$line" >>"$summary"
}

if [ "${1:-}" = "--sanitize" ]; then
  run_suite "sanitizers" "$root/build-sanitize" -DNETWIRE_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
else
  # One build serves lua5.1 and LuaJIT; Lua 5.3 and 5.4 each get a build of their own.
  run_suite "lua5.1+luajit" "$root/build"
  for version in 5.3 5.4; do
    run_suite "lua$version" "$root/build-lua$version" -DNETWIRE_LUA=lua$version -DNETWIRE_BENCH=OFF
  done
fi

if [ -s "$details" ]; then
  echo
  cat "$details"
fi
echo "==== summary"
cat "$summary"
exit "$failed"
