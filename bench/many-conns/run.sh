#!/bin/sh
# Many connections, few of them busy: IDLE silent connections beside ACTIVE ones that each make
# ROUNDS exchanges of SIZE bytes with an echo server (W13: 10 000 idle, 100 active). Servers:
# the C epoll reference, netwire's socket.poller and socket.loop servers and its socket.select
# one (lua5.1 and luajit), Python's selectors and asyncio, luv and cqueues (lua5.1), each fed by
# the same C driver, alternating, ROUNDS_OF_ALL rounds. Prints each run's exchanges per second,
# then medians with the ratio to the C server and to Python's selectors.
#   bench/many-conns/run.sh [ROUNDS_OF_ALL] [IDLE] [ACTIVE] [ROUNDS] [SIZE] [PROCS]
# The driver runs the active connections in PROCS processes (default 4), so that the server is
# what limits the rate.
# SERVERS picks the servers (names as in the table). PIN=1 keeps the server on CPU 1 and the
# driver on CPUs 2-5 (taskset), which steadies the rates on a busy machine.
set -e
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build="$root/build"
rounds=${1:-3}
idle=${2:-10000}
active=${3:-100}
exchanges=${4:-1000}
size=${5:-512}
procs=${6:-4}
. "$here/servers.sh"

server_cpus= driver_cpus=
if [ "${PIN:-0}" = 1 ]; then server_cpus="taskset -c 1" driver_cpus="taskset -c 2-5"; fi

out=$(mktemp -d)
server_pid=
trap '[ -n "$server_pid" ] && kill $server_pid 2>/dev/null; rm -rf "$out"' EXIT INT TERM

measure() { # WHO
  rm -f "$out/server"
  # shellcheck disable=SC2046
  timeout 300 $server_cpus $(command_of "$1") $((idle + active)) 30 >"$out/server" \
    2>"$out/server.err" &
  server_pid=$!
  while [ ! -s "$out/server" ]; do sleep 0.05; done
  port=$(head -n 1 "$out/server")
  pid=$(pgrep -P "$server_pid" | head -n 1)
  result=$(timeout 300 $driver_cpus "$build/bench/many-conns/bench_many_driver" "$port" "$idle" \
    "$active" "$exchanges" "$size" "$procs" "$pid") || result="failed"
  wait $server_pid || true
  server_pid=
  echo "$1 $result"
  echo "$result" | sed -n 's/.*per_second=\([0-9.]*\).*/\1/p' >>"$out/rate.$1"
  echo "$result" | sed -n 's/.* us_per_exchange=\([0-9.]*\).*/\1/p' >>"$out/cpu.$1"
  echo "$result" | sed -n 's/.* user_us_per_exchange=\([0-9.]*\).*/\1/p' >>"$out/user.$1"
}

median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

servers=${SERVERS:-c-epoll poller-lua5.1 poller-luajit loop-lua5.1 loop-luajit select-lua5.1 py-selectors py-asyncio luv cqueues}
set -- $servers
i=0
while [ $i -lt "$rounds" ]; do
  for who in "$@"; do measure "$who"; done
  first=$1
  shift
  set -- "$@" "$first"
  i=$((i + 1))
done

c=$(median "$out/rate.c-epoll" 2>/dev/null || echo 0)
py=$(median "$out/rate.py-selectors" 2>/dev/null || echo 0)
ccpu=$(median "$out/cpu.c-epoll" 2>/dev/null || echo 0)
pycpu=$(median "$out/cpu.py-selectors" 2>/dev/null || echo 0)
echo "medians over $rounds rounds: $idle idle, $active active connections, $exchanges exchanges of $size bytes each"
echo "rate: exchanges per second (wall clock); cpu: the server's CPU time per exchange; ratios are"
echo "the C server's (or Python's) cost over this one's: above 1 is faster than it"
echo "(user: the part of it spent outside the system, i.e. the server's own code)"
echo "| server | exchanges/s | rate vs C | rate vs selectors | cpu us/exchange | cpu vs C | cpu vs selectors | user us/exchange |"
echo "|---|---|---|---|---|---|---|---|"
for who in $servers; do
  r=$(median "$out/rate.$who")
  u=$(median "$out/cpu.$who")
  s=$(median "$out/user.$who")
  awk -v w="$who" -v r="$r" -v c="$c" -v p="$py" -v u="$u" -v cu="$ccpu" -v pu="$pycpu" -v s="$s" 'BEGIN {
    vc = "-"; vp = "-"; uc = "-"; up = "-"
    if (c > 0) vc = sprintf("%.2f", r / c)
    if (p > 0) vp = sprintf("%.2f", r / p)
    if (u > 0 && cu > 0) uc = sprintf("%.2f", cu / u)
    if (u > 0 && pu > 0) up = sprintf("%.2f", pu / u)
    printf "| %s | %.0f | %s | %s | %.2f | %s | %s | %.2f |\n", w, r, vc, vp, u, uc, up, s }'
done
