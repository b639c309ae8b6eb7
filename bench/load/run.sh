#!/bin/sh
# Many connections at once through one socket.select loop: a Lua echo server (lua5.1, luajit)
# and the Python reference (selectors) each serve COUNT connections that a C load generator
# opens and holds all at once; every connection then sends BYTES bytes of its own pattern and
# checks its echo byte for byte. Prints, per server and round, the time, the bytes moved, the
# mismatches and the server's peak memory per connection; then medians.
#   bench/load/run.sh [ROUNDS] [COUNT] [BYTES]
# SERVERS picks the servers (default "lua5.1 luajit python"): INTERP runs the select server,
# poller-INTERP the socket.poller one, loop-INTERP the socket.loop one.
set -e
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build="$root/build"
rounds=${1:-3}
count=${2:-5000}
bytes=${3:-65536}
python=/usr/bin/python3

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j 2 >/dev/null
export LUA_CPATH="$build/lua/?.so;;"
# Each side holds COUNT descriptors, and a few more.
need=$((count + 64))
ulimit -n "$need" 2>/dev/null || ulimit -n "$(ulimit -Hn)"
[ "$(ulimit -n)" -ge "$need" ] || { echo "open-files limit $(ulimit -n) < $need" >&2; exit 1; }

out=$(mktemp -d)
server_pid=
trap '[ -n "$server_pid" ] && kill $server_pid 2>/dev/null; rm -rf "$out"' EXIT INT TERM

measure() { # WHO
  case $1 in
    python) set -- python "$python" "$here/echo_server.py" ;;
    poller-*) set -- "$1" "${1#poller-}" "$here/echo_poller.lua" ;;
    loop-*) set -- "$1" "${1#loop-}" "$here/echo_loop.lua" ;;
    *) set -- "$1" "$1" "$here/echo_server.lua" ;;
  esac
  who=$1
  shift
  rm -f "$out/server"
  timeout 300 "$@" "$count" 30 >"$out/server" &
  server_pid=$!
  while [ ! -s "$out/server" ]; do sleep 0.05; done
  port=$(head -n 1 "$out/server")
  gen=$(timeout 300 "$build/bench/load/bench_load_gen" "$port" "$count" "$bytes") || true
  wait $server_pid || true
  server_pid=
  mem=$(tail -n 1 "$out/server")
  peak=$(echo "$mem" | sed 's/.*peak_kib=\([0-9]*\).*/\1/')
  base=$(echo "$mem" | sed 's/.*base_kib=\([0-9]*\).*/\1/')
  per=$(awk -v p="$peak" -v b="$base" -v n="$count" 'BEGIN { printf "%.1f", (p - b) / n }')
  echo "$who $gen $mem kib_per_connection=$per"
  echo "$gen" | sed 's/.*seconds=\([0-9.]*\).*/\1/' >>"$out/seconds.$who"
  echo "$per" >>"$out/kib.$who"
}

median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

servers=${SERVERS:-lua5.1 luajit python}
set -- $servers
i=0
while [ $i -lt "$rounds" ]; do
  for who in "$@"; do measure "$who"; done
  first=$1
  shift
  set -- "$@" "$first"
  i=$((i + 1))
done

echo "medians over $rounds rounds, $count connections, $bytes bytes each way per connection:"
for who in $servers; do
  echo "  $who: $(median "$out/seconds.$who") s, $(median "$out/kib.$who") KiB per connection"
done
