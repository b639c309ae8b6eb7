#!/bin/sh
# select over 1001 connected sockets (one of them ready; TCP connections to a peer, and
# connected datagram sockets) and datagram round trips on loopback:
# our library under lua5.1 and luajit against the C references and Python, alternating, for
# several rounds. Prints medians and ratios. Usage: bench/udp-select/run.sh [ROUNDS]
set -e
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build="$root/build"
rounds=${1:-5}
count=1001
calls=3000
trips=20000
size=64
python=/usr/bin/python3

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
bin="$build/bench/udp-select"
export LUA_CPATH="$build/lua/?.so;;"
ulimit -n 8192 2>/dev/null || true

out=$(mktemp -d)
"$bin/bench_udp_echo" 600 >"$out/echo.port" &
echo_pid=$!
"$bin/bench_tcp_peer" $count 600 >"$out/peer.port" &
peer_pid=$!
trap 'kill $echo_pid $peer_pid 2>/dev/null; rm -rf "$out"' EXIT INT TERM
while [ ! -s "$out/echo.port" ] || [ ! -s "$out/peer.port" ]; do sleep 0.05; done
port=$(cat "$out/echo.port")
peer=$(cat "$out/peer.port")

run() { # NAME COMMAND... : appends one measurement to $out/NAME
  name=$1
  shift
  timeout 120 "$@" >>"$out/$name"
}

i=0
while [ $i -lt "$rounds" ]; do
  run select-tcp.c "$bin/bench_poll_loop" $count $calls "$peer"
  run select-tcp.lua5.1 lua5.1 "$here/select_bench.lua" $count $calls "$peer"
  run select-tcp.python $python "$here/select_bench.py" $count $calls "$peer"
  run select-tcp.luajit luajit "$here/select_bench.lua" $count $calls "$peer"
  run select-udp.c "$bin/bench_poll_loop" $count $calls
  run select-udp.lua5.1 lua5.1 "$here/select_bench.lua" $count $calls
  run select-udp.python $python "$here/select_bench.py" $count $calls
  run select-udp.luajit luajit "$here/select_bench.lua" $count $calls
  run rtt.c "$bin/bench_udp_client" "$port" $trips $size
  run rtt.lua5.1 lua5.1 "$here/udp_rtt.lua" "$port" $trips $size
  run rtt.python $python "$here/udp_rtt.py" "$port" $trips $size
  run rtt.luajit luajit "$here/udp_rtt.lua" "$port" $trips $size
  i=$((i + 1))
done

median() { sort -n "$out/$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

report() { # TOPIC UNIT
  c=$(median "$1.c")
  py=$(median "$1.python")
  printf '\n%s (%s, median of %s rounds)\n' "$1" "$2" "$rounds"
  printf '%-10s %14s %10s %10s\n' who "$2" "vs C" "vs Python"
  for who in c python lua5.1 luajit; do
    v=$(median "$1.$who")
    awk -v w="$who" -v v="$v" -v c="$c" -v p="$py" \
      'BEGIN { printf "%-10s %14.0f %10.2f %10.2f\n", w, v, v / c, v / p }'
  done
}

report select-tcp "calls/s"
report select-udp "calls/s"
report rtt "round trips/s"
