#!/bin/sh
# HTTP benchmarks against one nginx on loopback (an ordinary process, configuration and files
# in a temporary folder): sequential small GETs on new connections, and one large GET into a
# null sink; the same small GETs on one kept connection; a gzip-compressed body decoded. Our
# client under lua5.1 and luajit, a plain C client, libcurl (reuse forbidden or kept),
# lua-http, the curl command and Python's http.client (and zlib), alternating, several rounds;
# medians and ratios.
#   bench/http/run.sh [small|keep|large|gzip ...]
# Environment: ROUNDS (5), REQUESTS (20000), LARGE_MIB (1024), GZIP_MIB (256), SERVER_CPU (2),
# CLIENT_CPU (3), BUILD (build/).
set -e
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$root/build}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 >/dev/null
NETWIRE_BUILD_DIR=$build exec /usr/bin/python3 "$root/bench/http/driver.py" "$@"
