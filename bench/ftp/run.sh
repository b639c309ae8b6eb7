#!/bin/sh
# FTP download and upload through one pyftpdlib server on loopback: socket.ftp under lua5.1 and
# luajit against curl, alternating, several rounds; prints medians, the throughput ratio to
# curl and peak RSS. bench/ftp/run.sh
# Environment: ROUNDS (default 5), MIB (file size, default 256), BUILD (default build/),
# DIRECTIONS ("download upload"), BASELINE_BUILD (another build tree, its rows "before").
set -e
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$root/build}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 >/dev/null
NETWIRE_BUILD_DIR=$build BASELINE_BUILD=${BASELINE_BUILD:-} exec /usr/bin/python3 "$root/bench/ftp/driver.py"
