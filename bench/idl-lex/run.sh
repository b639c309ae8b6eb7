#!/bin/sh
# Lexer and preprocessor throughput over the omniorb-idl corpus (about 50 MB in one process):
# our lexer from C++ and through Lua's lexer() under both interpreters, against a plain C
# scanner (the machine's limit) and a Python regex lexer; then the preprocessor on 5 MB and
# 50 MB of raw IDL, in the default and the standard mode, against GNU cpp and a Python peer,
# with the 10x/1x time ratio (linearity).
# Rounds alternate the order of the programs; medians of CPU seconds are reported.
#   bench/idl-lex/run.sh   (ROUNDS=5 for the lexer, PRE_ROUNDS=9 for the shorter preprocessor
#                           runs, whose small case is the most sensitive to a busy machine;
#                           BUILD_DIR=build)
set -e
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD_DIR:-$root/build}
lex_rounds=${ROUNDS:-5}
pre_rounds=${PRE_ROUNDS:-9}
python=/usr/bin/python3
bin="$build/bench/idl-lex"

cmake --build "$build" --target declparse idl_lexbench idl_c_scan >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export LUA_CPATH="$build/lua/?.so;;"
lua5.1 "$here/make_corpus.lua" "$work"

# cpp has no timer of its own: wall-clock seconds around the process.
cpp_time() {
  t0=$(date +%s.%N)
  cpp -P -w "$1" >/dev/null 2>&1 || true
  t1=$(date +%s.%N)
  echo "$t0 $t1" | awk '{ printf "%.6f 0\n", $2 - $1 }'
}

# run_set LABEL FILE NAME=COMMAND...: runs every command ROUNDS times in rotating order and
# prints one table row per command (median seconds, MB/s, ratios to the first and last rows'
# medians, which are the C and Python peers).
run_set() {
  label=$1 file=$2
  shift 2
  size=$(wc -c <"$file")
  n=$#
  i=0
  for spec in "$@"; do
    i=$((i + 1))
    echo "${spec%%=*}" >"$work/name.$i"
    echo "${spec#*=}" >"$work/cmd.$i"
    : >"$work/t.$i"
  done
  r=0
  while [ $r -lt "$rounds" ]; do
    k=0
    while [ $k -lt "$n" ]; do
      j=$(((k + r) % n + 1))
      eval "$(cat "$work/cmd.$j")" | awk '{ print $1 }' >>"$work/t.$j"
      k=$((k + 1))
    done
    r=$((r + 1))
  done
  i=1
  while [ $i -le "$n" ]; do
    sort -n "$work/t.$i" | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }' >"$work/m.$i"
    i=$((i + 1))
  done
  c=$(cat "$work/m.1")
  p=$(cat "$work/m.$n")
  printf '\n%s (%.1f MB, %d rounds)\n' "$label" "$(echo "$size" | awk '{ print $1 / 1e6 }')" "$rounds"
  printf '| %-22s | %9s | %9s | %10s | %10s |\n' program seconds MB/s "time/C" "time/Python"
  printf '|%s|%s|%s|%s|%s|\n' ------------------------ ----------- ----------- ------------ ------------
  i=1
  while [ $i -le "$n" ]; do
    m=$(cat "$work/m.$i")
    echo "$(cat "$work/name.$i")|$m|$size|$c|$p" | awk -F'|' '{
      printf "| %-22s | %9.3f | %9.1f | %10.2f | %10.2f |\n", $1, $2, $3 / 1e6 / $2, $2 / $4, $2 / $5 }'
    i=$((i + 1))
  done
  for i in $(seq 1 "$n"); do cp "$work/m.$i" "$work/$label.m.$i"; done
}

lexf="$work/lex.idl"
rounds=$lex_rounds
run_set lex "$lexf" \
  "C scanner=$bin/idl_c_scan $lexf" \
  "C++ Lexer::next=$bin/idl_lexbench lex $lexf" \
  "lua5.1 lexer()=lua5.1 $here/bench_lua.lua lex $lexf" \
  "luajit lexer()=luajit $here/bench_lua.lua lex $lexf" \
  "Python re=$python $here/py_lex.py $lexf"

rounds=$pre_rounds
for f in pre1 pre10; do
  file="$work/$f.idl"
  run_set "$f" "$file" \
    "cpp -P=cpp_time $file" \
    "C++ preprocess=$bin/idl_lexbench pre $file" \
    "lua5.1 run()=lua5.1 $here/bench_lua.lua pre $file" \
    "luajit run()=luajit $here/bench_lua.lua pre $file" \
    "C++ standard mode=$bin/idl_lexbench pre-standard $file" \
    "lua5.1 run() standard=lua5.1 $here/bench_lua.lua pre-standard $file" \
    "Python re=$python $here/py_pre.py $file"
done

printf '\nPreprocessor linearity: time for 10x the input / time for 1x (target <= 12)\n'
for i in 2 3 4 5 6; do
  echo "$(cat "$work/name.$i")|$(cat "$work/pre1.m.$i")|$(cat "$work/pre10.m.$i")" |
    awk -F'|' '{ printf "| %-22s | %6.2f |\n", $1, $3 / $2 }'
done
