#!/bin/sh
# The servers of run.sh, counted by callgrind instead of timed: the instructions each runs in user
# space per exchange (its own code and its libraries; the system's work is not counted). Each
# server runs twice, with FEW and with MANY exchanges per busy connection, and the difference is
# divided by the extra exchanges, so that start-up and the idle connections' accepts drop out.
# A count is steady on a shared machine where rates are not; under callgrind a server is slower,
# so each of its waits finds more ready than in run.sh (fewer waits per exchange).
#   bench/many-conns/callgrind.sh [IDLE] [ACTIVE] [FEW] [MANY] [SIZE]
# Defaults: 1000 idle, 100 active, 100 and 400 exchanges of 512 bytes. SERVERS picks servers
# (names as in run.sh; select-lua5.1 is left out by default: under callgrind its waits over the
# idle connections take long).
set -e
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build="$root/build"
idle=${1:-1000}
active=${2:-100}
few=${3:-100}
many=${4:-400}
size=${5:-512}
. "$here/servers.sh"

out=$(mktemp -d)
server_pid=
trap '[ -n "$server_pid" ] && kill $server_pid 2>/dev/null; rm -rf "$out"' EXIT INT TERM
# The servers run outside the source tree, whose socket/*.lua require would find before the
# modules' embedded chunks.
cd "$out"

count() { # WHO EXCHANGES: the server's instructions for a run of EXCHANGES per busy connection
  rm -f "$out/server"
  # shellcheck disable=SC2046
  valgrind --tool=callgrind --callgrind-out-file=/dev/null $(command_of "$1") \
    $((idle + active)) 60 >"$out/server" 2>"$out/log" &
  server_pid=$!
  while [ ! -s "$out/server" ]; do sleep 0.1; done
  port=$(head -n 1 "$out/server")
  "$build/bench/many-conns/bench_many_driver" "$port" "$idle" "$active" "$2" "$size" 4 \
    >"$out/driver"
  wait $server_pid || true
  server_pid=
  grep -q "mismatched=0 short=0" "$out/driver" || { cat "$out/driver" "$out/log" >&2; exit 1; }
  sed -n 's/^==[0-9]*== Collected : //p' "$out/log"
}

all="c-epoll poller-lua5.1 poller-luajit loop-lua5.1 loop-luajit py-selectors py-asyncio luv cqueues"
servers=${SERVERS:-$all}
echo "user-space instructions per exchange (callgrind): $idle idle, $active active connections,"
echo "$few and $many exchanges of $size bytes per active connection, the difference; ratios are"
echo "the C server's (or Python's) count over this one's: above 1 is cheaper than it"
echo "| server | instructions/exchange | vs C | vs selectors |"
echo "|---|---:|---:|---:|"
for who in $servers; do
  a=$(count "$who" "$few")
  b=$(count "$who" "$many")
  echo "$who $(( (b - a) / ((many - few) * active) ))" >>"$out/counts"
done
c=$(awk '$1 == "c-epoll" { print $2 }' "$out/counts")
py=$(awk '$1 == "py-selectors" { print $2 }' "$out/counts")
awk -v c="${c:-0}" -v p="${py:-0}" '{
  vc = (c > 0 && $2 > 0) ? sprintf("%.3f", c / $2) : "-"
  vp = (p > 0 && $2 > 0) ? sprintf("%.2f", p / $2) : "-"
  printf "| %s | %d | %s | %s |\n", $1, $2, vc, vp }' "$out/counts"
