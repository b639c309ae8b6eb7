#!/bin/sh
# The client's instructions per round trip of the ping-pong workload (16-byte line, TCP_NODELAY),
# counted by callgrind, which a shared machine's load does not move: each client runs twice
# against the C echo server, for FEW and MANY round trips, and the difference over the extra
# round trips is the cost of one (start-up cancels out). Clients: the C reference, our
# client.lua under lua5.1 and luajit, cqueues (pingpong_cqueues.lua) and Python.
#   bench/tcp/pingpong_callgrind.sh     Environment: BUILD, BASELINE_BUILD (rows "before" on
#                                       that build tree's modules), FEW (2000), MANY (22000).
set -e
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD:-$root/build}
few=${FEW:-2000}
many=${MANY:-22000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

instructions() {  # the command's instructions, the rounds appended, against a fresh server
  "$build/bench/tcp/tcp_bench_server" echo >"$work/port" &
  server=$!
  while [ ! -s "$work/port" ]; do sleep 0.05; done
  port=$(head -n 1 "$work/port")
  rounds=$1
  shift
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" pingpong "$port" "$rounds" \
    >/dev/null 2>"$work/log"
  wait "$server"
  : >"$work/port"
  sed -n 's/^==[0-9]*== Collected : //p' "$work/log"
}

row() {  # name, then the command
  name=$1
  shift
  a=$(instructions "$few" "$@")
  b=$(instructions "$many" "$@")
  echo "$name $(( (b - a) / (many - few) ))"
}

{
  row "C" "$build/bench/tcp/tcp_bench_client"
  for interp in lua5.1 luajit; do
    LUA_CPATH="$build/lua/?.so;;" row "$interp" "$interp" "$here/client.lua"
    if [ -n "${BASELINE_BUILD:-}" ]; then
      LUA_CPATH="$BASELINE_BUILD/lua/?.so;;" row "$interp before" "$interp" "$here/client.lua"
    fi
    row "cqueues, $interp" "$interp" "$here/pingpong_cqueues.lua"
  done
  row "python" /usr/bin/python3 "$here/client.py"
} >"$work/rows"
c=$(awk '$1 == "C" { print $2 }' "$work/rows")
echo "Client instructions per ping-pong round trip (callgrind; $few and $many round trips)"
echo "| client | instructions | vs C |"
echo "|---|---:|---:|"
awk -v c="$c" '{ n = $NF; $NF = ""; sub(/ $/, ""); printf "| %s | %d | %.2f |\n", $0, n, n / c }' \
  "$work/rows"
