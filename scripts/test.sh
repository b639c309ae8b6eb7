#!/bin/sh
# Installs what is missing, builds, and runs every test: scripts/test.sh [--sanitize]
# (the sanitizer build runs the suite under lua5.1 and LuaJIT only)
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
build="$root/build"
options=""
if [ "$1" = "--sanitize" ]; then
  build="$root/build-sanitize"
  options="-DNETWIRE_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo"
fi
# One build serves lua5.1 and LuaJIT; Lua 5.3 and 5.4 each get a build of their own.
run_suite() {
  cmake -S "$root" -B "$1" -DCMAKE_BUILD_TYPE=Release $2 >/dev/null
  cmake --build "$1" -j "$(nproc)"
  (cd "$1" && ctest --output-on-failure -j "$(nproc)")
}
run_suite "$build" "$options"
if [ "$1" != "--sanitize" ]; then
  for version in 5.3 5.4; do
    run_suite "$root/build-lua$version" "-DNETWIRE_LUA=lua$version -DNETWIRE_BENCH=OFF"
  done
fi
