#!/bin/sh
# https benchmarks against one nginx with TLS on loopback (full handshakes: the server neither
# caches nor tickets sessions): sequential small GETs on new connections, and one large GET into
# a null sink. Our client under lua5.1 and luajit, a C client on OpenSSL, libcurl, the curl
# command, Python's http.client with ssl and lua-http, alternating, several rounds; medians,
# ratios and peak RSS.
#   bench/https/run.sh [small|large ...]
# Environment: ROUNDS (5), REQUESTS (5000), LARGE_MIB (1024), SERVER_CPU (2), CLIENT_CPU (3),
# BUILD (build/).
set -e
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$root/build}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 >/dev/null
NETWIRE_BUILD_DIR=$build exec /usr/bin/python3 "$root/bench/https/driver.py" "$@"
