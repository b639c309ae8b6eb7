#!/bin/sh
# HTTP benchmarks against one nginx on loopback (an ordinary process, configuration and files
# in a temporary folder): sequential small GETs on new connections, and one large GET into a
# null sink. Our client under lua5.1 and luajit, a plain C client, libcurl (reuse forbidden),
# the curl command and Python's http.client, alternating, several rounds; medians and ratios.
#   bench/http/run.sh [small|large ...]
# Environment: ROUNDS (5), REQUESTS (20000), LARGE_MIB (1024), SERVER_CPU (2), CLIENT_CPU (3),
# BUILD (build/).
set -e
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$root/build}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 >/dev/null
NETWIRE_BUILD_DIR=$build exec /usr/bin/python3 "$root/bench/http/driver.py" "$@"
