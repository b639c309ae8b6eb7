#!/bin/sh
# TCP benchmarks: bulk receive, bulk send, lines, ping-pong and receive("*a"), each run by the
# C reference client, our library (lua5.1, luajit, and 5.3 and 5.4 where installed) and Python
# against the same C server, alternating, for several rounds. Server and client are pinned to
# one CPU each.
#   bench/tcp/run.sh [recv|send|lines|pingpong|all ...]
# Environment: ROUNDS (default 5), SERVER_CPU (2), CLIENT_CPU (3), BUILD (default build/),
# FAMILIES (inet, or inet,inet6 for every client over 127.0.0.1 and ::1 in the same rounds),
# BASELINE_BUILD (another build tree whose modules run alongside, as "lua5.1 before" ...).
set -e
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$root/build}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 >/dev/null
# The modules for Lua 5.3 and 5.4, where those are installed: netwire alone, in build trees of
# their own inside the main one.
for version in 5.3 5.4; do
  [ -x /usr/bin/lua$version ] || continue
  cmake -S "$root" -B "$build/bench-lua$version" -DCMAKE_BUILD_TYPE=Release \
    -DNETWIRE_LUA=lua$version -DBUILD_DECLPARSE=OFF -DNETWIRE_TESTS=OFF -DNETWIRE_BENCH=OFF \
    >/dev/null
  cmake --build "$build/bench-lua$version" -j2 >/dev/null
done
NETWIRE_BUILD_DIR=$build BASELINE_BUILD=${BASELINE_BUILD:-} exec /usr/bin/python3 "$root/bench/tcp/driver.py" "$@"
