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
trips=30000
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

# One measurement of a contender: select-tcp, select-udp and rtt for c, python, lua5.1, luajit.
measure() { # WHO
  case $1 in
    c) cmd="$bin/bench_poll_loop" ;;
    python) cmd="$python $here/select_bench.py" ;;
    *) cmd="$1 $here/select_bench.lua" ;;
  esac
  run "select-tcp.$1" $cmd $count $calls "$peer"
  run "select-udp.$1" $cmd $count $calls
  case $1 in
    c) run rtt.c "$bin/bench_udp_client" "$port" $trips $size ;;
    python) run rtt.python $python "$here/udp_rtt.py" "$port" $trips $size ;;
    *) run "rtt.$1" "$1" "$here/udp_rtt.lua" "$port" $trips $size ;;
  esac
}

# Every round runs each contender once; the order turns by one place from round to round so
# that no contender always runs first or last.
set -- c python lua5.1 luajit
i=0
while [ $i -lt "$rounds" ]; do
  for who in "$@"; do measure "$who"; done
  first=$1
  shift
  set -- "$@" "$first"
  i=$((i + 1))
done

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# The ratios are medians of the per-round ratios: the machine's speed drifts between rounds,
# and each round runs every contender back to back.
ratio() { paste "$out/$1" "$out/$2" | awk '{ print $1 / $2 }' | median; }

report() { # TOPIC UNIT
  printf '\n%s (%s, median of %s rounds)\n' "$1" "$2" "$rounds"
  printf '%-10s %14s %10s %10s\n' who "$2" "vs C" "vs Python"
  for who in c python lua5.1 luajit; do
    printf '%-10s %14.0f %10.2f %10.2f\n' "$who" "$(median <"$out/$1.$who")" \
      "$(ratio "$1.$who" "$1.c")" "$(ratio "$1.$who" "$1.python")"
  done
}

report select-tcp "calls/s"
report select-udp "calls/s"
report rtt "round trips/s"
