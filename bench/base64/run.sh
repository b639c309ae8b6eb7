#!/bin/sh
# Base64 of 256 MiB: our ltn12 + mime pipeline (lua5.1 and luajit) against coreutils' base64
# (the reference) and Python's base64 module, alternating, several rounds; prints medians and
# throughput ratios. bench/base64/run.sh [ROUNDS] [MIB]
set -e
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
rounds=${1:-5}
mib=${2:-256}
build="$root/build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
export LUA_CPATH="$build/lua/?.so;;"
python=/usr/bin/python3

work=$(mktemp -d "${TMPDIR:-/tmp}/bench-base64.XXXXXX")
trap 'rm -rf "$work"' EXIT
input="$work/input"
head -c $((mib * 1024 * 1024)) /dev/urandom >"$input"

# name|command (INPUT and OUTPUT are substituted)
peers="coreutils|base64 -w 0 INPUT >OUTPUT
python|$python $here/encode.py INPUT OUTPUT
lua5.1|lua5.1 $here/encode.lua INPUT OUTPUT
luajit|luajit $here/encode.lua INPUT OUTPUT
lua5.1+wrap|lua5.1 $here/encode.lua INPUT OUTPUT wrap
coreutils+wrap|base64 INPUT >OUTPUT"

run_peer() {  # run_peer COMMAND OUTPUT -> seconds on stdout
  cmd=$(printf '%s' "$1" | sed "s|INPUT|$input|g; s|OUTPUT|$2|g")
  start=$(date +%s.%N)
  sh -c "$cmd"
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}

# The outputs must agree before any timing counts (wrapped ones after removing line breaks).
reference=$(base64 -w 0 "$input" | sha256sum | cut -d' ' -f1)
echo "$peers" | while IFS='|' read -r name cmd; do
  run_peer "$cmd" "$work/out" >/dev/null
  got=$(tr -d '\r\n' <"$work/out" | sha256sum | cut -d' ' -f1)
  [ "$got" = "$reference" ] || { echo "output of $name differs" >&2; exit 1; }
done

for round in $(seq "$rounds"); do
  echo "$peers" | while IFS='|' read -r name cmd; do
    echo "$name $(run_peer "$cmd" "$work/out")" >>"$work/times"
  done
done
rm -f "$work/out"

median() { grep "^$1 " "$work/times" | cut -d' ' -f2 | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
core=$(median coreutils)
py=$(median python)
printf '%-15s %10s %10s %12s %10s\n' peer "median s" "MiB/s" "vs coreutils" "vs python"
echo "$peers" | while IFS='|' read -r name cmd; do
  t=$(median "$name")
  printf '%-15s %10.3f %10.0f %12.2f %10.2f\n' "$name" "$t" "$(echo "$mib / $t" | bc -l)" \
    "$(echo "$core / $t" | bc -l)" "$(echo "$py / $t" | bc -l)"
done
echo "($rounds rounds of $mib MiB; ratios are throughput relative to the peer, higher is faster)"
