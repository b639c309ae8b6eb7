#!/bin/sh
# The standard mode on the whole omniorb-idl corpus against omniidl's front end (with a back
# end that does nothing, omniidl_null), alternating, several rounds; prints medians and ratios. Every
# file is first preprocessed once by `omniidl -E` into a self-contained text, and both tools
# parse those same texts: the comparison is of the parsers. omniidl runs with -N (no
# preprocessor process per file, as orrery.sin.parse of flattened text runs none), and in one
# Python process through _omniidl.compile(), the call its main makes (omniidl_inprocess.py).
#   bench/idl-parse/standard.sh [ROUNDS]
set -e
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
rounds=${1:-5}
repeat=10  # passes over the file list per in-process run
idl=/usr/share/idl/omniORB

command -v omniidl >/dev/null || { echo "omniidl missing: apt-get install omniidl" >&2; exit 1; }
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build" -j "$(nproc)" >/dev/null
export LUA_CPATH="$root/build/lua/?.so;;"
native="$root/build/bin/idl2json"
null="-N -p $here/omniidl_null -b nullbe"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The files omniidl accepts, flattened; ours must parse each of them.
: >"$work/files"
total=0
for f in $(find "$idl" -name '*.idl' | sort); do
  total=$((total + 1))
  flat="$work/$(echo "${f#"$idl"/}" | tr / _)"
  omniidl -E -I"$idl" -I"$idl/COS" "$f" >"$flat" 2>/dev/null || continue
  # omniidl -d exits 0 even after errors: acceptance is asked of a back end that fails on them.
  omniidl -p "$root/tests/support/omniidl_dump" -b declsdump "$flat" >/dev/null 2>&1 || continue
  lua5.1 "$here/standard.lua" one "$flat" || { echo "orrery rejects $f" >&2; exit 1; }
  echo "$flat" >>"$work/files"
done
files=$(cat "$work/files")
count=$(wc -l <"$work/files")
listed=""
i=0
while [ $i -lt $repeat ]; do listed="$listed $files"; i=$((i + 1)); done
echo "files omniidl accepts, all parsed in the standard mode: $count of $total"

now() { date +%s.%N; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

: >"$work/lua_in"; : >"$work/jit_in"; : >"$work/omni_in"; : >"$work/py_in"; : >"$work/lua_mb"
: >"$work/lua_proc"; : >"$work/omni_proc"; : >"$work/floor_proc"
: >"$work/native_proc"; : >"$work/json_proc"
in_lua() {
  set -- $(lua5.1 "$here/standard.lua" inprocess "$work/files" $repeat)
  echo "$1 $2" | awk '{ print $1 / $2 }' >>"$work/lua_in"
  echo "$3 $2" | awk '{ print $1 / $2 / 1e6 }' >>"$work/lua_mb"
}
in_jit() {
  set -- $(luajit "$here/standard.lua" inprocess "$work/files" $repeat)
  echo "$1 $2" | awk '{ print $1 / $2 }' >>"$work/jit_in"
}
in_py() {
  set -- $(/usr/bin/python3 "$here/omniidl_inprocess.py" "$work/files" $repeat)
  echo "$1 $2" | awk '{ print $1 / $2 }' >>"$work/py_in"
}
in_omni() {
  t0=$(now)
  # shellcheck disable=SC2086
  omniidl $null $listed >/dev/null 2>&1  # its warnings (poa.idl) would repeat every round
  t1=$(now)
  echo "$count $repeat $t0 $t1" | awk '{ print $1 * $2 / ($4 - $3) }' >>"$work/omni_in"
}

r=0
while [ $r -lt "$rounds" ]; do
  r=$((r + 1))
  # Each round starts the in-process runs with another tool: whatever the process-per-file runs
  # before leave behind (caches, the host's scheduling of this machine) falls on each in turn.
  case $((r % 3)) in
    0) in_lua; in_jit; in_py; in_omni ;;
    1) in_jit; in_py; in_omni; in_lua ;;
    2) in_py; in_omni; in_lua; in_jit ;;
  esac

  # One process per file runs the smallest script that does the job (standard_one.lua), as a
  # one-file command would: not this bench's harness, whose text every process would compile.
  t0=$(now)
  for f in $files; do lua5.1 "$here/standard_one.lua" "$f"; done
  t1=$(now)
  echo "$count $t0 $t1" | awk '{ print $1 / ($3 - $2) }' >>"$work/lua_proc"
  # The command a build system runs, idl2json (its JSON to /dev/null): the native one
  # (build/bin/idl2json, cmake/NativeCommands.cmake) and the script.
  if [ -x "$native" ]; then
    t0=$(now)
    for f in $files; do "$native" "$f" >/dev/null 2>&1; done
    t1=$(now)
    echo "$count $t0 $t1" | awk '{ print $1 / ($3 - $2) }' >>"$work/native_proc"
  fi
  t0=$(now)
  for f in $files; do lua5.1 "$root/tools/idl2json.lua" "$f" >/dev/null 2>&1; done
  t1=$(now)
  echo "$count $t0 $t1" | awk '{ print $1 / ($3 - $2) }' >>"$work/json_proc"
  # The interpreter's start alone, once per file: the ceiling of any module's ratio per process.
  t0=$(now)
  for f in $files; do lua5.1 -e ''; done
  t1=$(now)
  echo "$count $t0 $t1" | awk '{ print $1 / ($3 - $2) }' >>"$work/floor_proc"
  t0=$(now)
  for f in $files; do omniidl $null "$f" >/dev/null 2>&1; done
  t1=$(now)
  echo "$count $t0 $t1" | awk '{ print $1 / ($3 - $2) }' >>"$work/omni_proc"
done

lua_in=$(median <"$work/lua_in"); jit_in=$(median <"$work/jit_in"); omni_in=$(median <"$work/omni_in")
py_in=$(median <"$work/py_in"); py_in_f=$(sort -g <"$work/py_in" | tail -1)
lua_mb=$(median <"$work/lua_mb")
lua_proc=$(median <"$work/lua_proc"); omni_proc=$(median <"$work/omni_proc")
floor_proc=$(median <"$work/floor_proc")
# The fastest round of each: the one other work on the machine disturbed least.
fastest() { sort -g | tail -1; }
ratio() { echo "$1 $2" | awk '{ printf "%.1fx", $1 / $2 }'; }
lua_in_f=$(fastest <"$work/lua_in"); jit_in_f=$(fastest <"$work/jit_in"); omni_in_f=$(fastest <"$work/omni_in")
lua_proc_f=$(fastest <"$work/lua_proc"); omni_proc_f=$(fastest <"$work/omni_proc")
floor_proc_f=$(fastest <"$work/floor_proc")
json_proc=$(median <"$work/json_proc"); json_proc_f=$(fastest <"$work/json_proc")
native_proc=$(median <"$work/native_proc" 2>/dev/null); native_proc_f=$(fastest <"$work/native_proc")
largest=$(for f in $files; do echo "$(wc -c <"$f") $f"; done | sort -n | tail -1 | cut -d' ' -f2)
mem_one=$(lua5.1 "$here/standard.lua" memory "$largest")
# shellcheck disable=SC2086
mem_all=$(lua5.1 "$here/standard.lua" memory $files)

echo "standard mode, medians of $rounds rounds (and each one's fastest round)"
echo "(in process: against _omniidl.compile() in one Python process, CPU time as ours is;"
echo " the omniidl -N command with the whole list is shown against it too)"
printf '%-34s %12s %10s %12s %12s\n' "workload" "files/s" "MB/s" "vs omniidl" "fastest vs"
printf '%-34s %12.0f %10.2f %12s %12s\n' "in process, lua5.1" "$lua_in" "$lua_mb" "$(ratio "$lua_in" "$py_in")" "$(ratio "$lua_in_f" "$py_in_f")"
printf '%-34s %12.0f %10s %12s %12s\n' "in process, luajit" "$jit_in" "-" "$(ratio "$jit_in" "$py_in")" "$(ratio "$jit_in_f" "$py_in_f")"
printf '%-34s %12.0f %10s %12s %12s\n' "in process, _omniidl.compile()" "$py_in" "-" "1.0x" "1.0x"
printf '%-34s %12.0f %10s %12s %12s\n' "in process, omniidl -N (one run)" "$omni_in" "-" "$(ratio "$omni_in" "$py_in")" "$(ratio "$omni_in_f" "$py_in_f")"
printf '%-34s %12.0f %10s %12s %12s\n' "process per file, lua5.1" "$lua_proc" "-" "$(ratio "$lua_proc" "$omni_proc")" "$(ratio "$lua_proc_f" "$omni_proc_f")"
printf '%-34s %12.0f %10s %12s %12s\n' "process per file, omniidl -N" "$omni_proc" "-" "1.0x" "1.0x"
if [ -n "$native_proc" ]; then
  printf '%-34s %12.0f %10s %12s %12s\n' "process per file, idl2json (native)" "$native_proc" "-" "$(ratio "$native_proc" "$omni_proc")" "$(ratio "$native_proc_f" "$omni_proc_f")"
fi
printf '%-34s %12.0f %10s %12s %12s\n' "process per file, idl2json (script)" "$json_proc" "-" "$(ratio "$json_proc" "$omni_proc")" "$(ratio "$json_proc_f" "$omni_proc_f")"
printf '%-34s %12.0f %10s %12s %12s\n' "process per file, lua5.1 -e ''" "$floor_proc" "-" "$(ratio "$floor_proc" "$omni_proc")" "$(ratio "$floor_proc_f" "$omni_proc_f")"
memory() { echo "$1" | awk -v what="$2" '{ printf "%-34s %8d bytes of text, peak +%d kB (%.1fx; heap alone +%d kB, %.1fx), trees %d kB (%.1fx)\n", what, $1, $2, $2 * 1024 / $1, $4, $4 * 1024 / $1, $3, $3 * 1024 / $1 }'; }
echo "peak memory beyond the interpreter (lua5.1):"
memory "$mem_one" "largest file, $(basename "$largest")"
memory "$mem_all" "all $count files, trees kept"
