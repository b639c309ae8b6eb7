#!/bin/sh
# Parsing the omniorb-idl corpus into declaration trees, against omniidl's front end (-d: parse,
# dump, no code generation) on the same files, alternating, several rounds; prints medians and
# ratios.  bench/idl-parse/run.sh [ROUNDS]
set -e
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
rounds=${1:-5}
repeat=10  # passes over the file list per in-process run

command -v omniidl >/dev/null || { echo "omniidl missing: apt-get install omniidl" >&2; exit 1; }
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build" -j "$(nproc)" >/dev/null
export LUA_CPATH="$root/build/lua/?.so;;"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
corpus="$work/idl"
lua5.1 "$here/normalize.lua" /usr/share/idl/omniORB "$corpus"
cd "$corpus"

# The files both front-ends accept.
: >"$work/files"
for f in $(find . -name '*.idl' | sed 's|^\./||' | sort); do
  lua5.1 "$here/onefile.lua" "$corpus" "$f" 2>/dev/null || continue
  # omniidl's dump aborts on some files; those are left out, quietly.
  out=$(sh -c 'omniidl -d -I"$1/COS" -I"$1" "$2" 2>&1 >/dev/null' sh "$corpus" "$f" 2>/dev/null) ||
    continue
  [ -z "$out" ] && echo "$f" >>"$work/files"
done
files=$(cat "$work/files")
count=$(wc -l <"$work/files")
listed=""
i=0
while [ $i -lt $repeat ]; do listed="$listed $files"; i=$((i + 1)); done
echo "files both parse: $count of $(find . -name '*.idl' | wc -l) (normalised copies)"

now() { date +%s.%N; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

: >"$work/lua_in" ; : >"$work/jit_in" ; : >"$work/omni_in"
: >"$work/lua_mb" ; : >"$work/jit_mb"
: >"$work/lua_proc" ; : >"$work/omni_proc"
r=0
while [ $r -lt "$rounds" ]; do
  r=$((r + 1))
  # In one process: files per second.
  set -- $(lua5.1 "$here/inprocess.lua" "$corpus" "$work/files" $repeat)
  echo "$1 $2" | awk '{ print $1 / $2 }' >>"$work/lua_in"
  echo "$3 $2" | awk '{ print $1 / $2 / 1e6 }' >>"$work/lua_mb"
  set -- $(luajit "$here/inprocess.lua" "$corpus" "$work/files" $repeat)
  echo "$1 $2" | awk '{ print $1 / $2 }' >>"$work/jit_in"
  echo "$3 $2" | awk '{ print $1 / $2 / 1e6 }' >>"$work/jit_mb"
  t0=$(now)
  # shellcheck disable=SC2086
  omniidl -d -I"$corpus/COS" -I"$corpus" $listed >/dev/null
  t1=$(now)
  echo "$count $repeat $t0 $t1" | awk '{ print $1 * $2 / ($4 - $3) }' >>"$work/omni_in"

  # One process per file.
  t0=$(now)
  for f in $files; do lua5.1 "$here/onefile.lua" "$corpus" "$f"; done
  t1=$(now)
  echo "$count $t0 $t1" | awk '{ print $1 / ($3 - $2) }' >>"$work/lua_proc"
  t0=$(now)
  for f in $files; do omniidl -d -I"$corpus/COS" -I"$corpus" "$f" >/dev/null; done
  t1=$(now)
  echo "$count $t0 $t1" | awk '{ print $1 / ($3 - $2) }' >>"$work/omni_proc"
done

lua_in=$(median <"$work/lua_in"); jit_in=$(median <"$work/jit_in"); omni_in=$(median <"$work/omni_in")
lua_mb=$(median <"$work/lua_mb"); jit_mb=$(median <"$work/jit_mb")
lua_proc=$(median <"$work/lua_proc"); omni_proc=$(median <"$work/omni_proc")

# Peak memory beyond the interpreter, relative to the text the parser read: the largest file
# alone, and every file with all trees kept in one process.
largest=$(for f in $files; do echo "$(wc -c <"$f") $f"; done | sort -n | tail -1 | cut -d' ' -f2)
mem_one=$(lua5.1 "$here/memory.lua" "$corpus" "$largest")
# shellcheck disable=SC2086
mem_all=$(lua5.1 "$here/memory.lua" "$corpus" $files)

echo "medians of $rounds rounds"
printf '%-34s %12s %10s %14s\n' "workload" "files/s" "MB/s" "vs omniidl"
printf '%-34s %12.0f %10.2f %13.1fx\n' "in process, lua5.1" "$lua_in" "$lua_mb" "$(echo "$lua_in $omni_in" | awk '{ print $1 / $2 }')"
printf '%-34s %12.0f %10.2f %13.1fx\n' "in process, luajit" "$jit_in" "$jit_mb" "$(echo "$jit_in $omni_in" | awk '{ print $1 / $2 }')"
printf '%-34s %12.0f %10s %14s\n' "in process, omniidl -d" "$omni_in" "-" "1.0x"
printf '%-34s %12.0f %10s %13.1fx\n' "process per file, lua5.1" "$lua_proc" "-" "$(echo "$lua_proc $omni_proc" | awk '{ print $1 / $2 }')"
printf '%-34s %12.0f %10s %14s\n' "process per file, omniidl -d" "$omni_proc" "-" "1.0x"
memory() { echo "$1" | awk -v what="$2" '{ printf "%-34s %8d bytes of text, peak +%d kB (%.1fx), trees %d kB (%.1fx)\n", what, $1, $2, $2 * 1024 / $1, $3, $3 * 1024 / $1 }'; }
echo "peak memory beyond the interpreter (lua5.1):"
memory "$mem_one" "largest file, $largest"
memory "$mem_all" "all $count files, trees kept"
